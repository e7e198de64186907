// The help book that the build zips opens in the toolkit's help viewer, and every section that
// the program opens by name is in it.

#include <memory>

#include <gtest/gtest.h>
#include <wx/filesys.h>
#include <wx/fs_zip.h>
#include <wx/html/helpctrl.h>

namespace {

TEST(HelpBook, OpensAndHoldsEverySectionTheProgramAsksFor) {
    wxFileSystem::AddHandler(new wxZipFSHandler);
    wxHtmlHelpController help(wxHF_DEFAULT_STYLE);
    // As the main window opens it: the base name, the viewer finds the .zip.
    ASSERT_TRUE(help.Initialize(wxString::FromUTF8(PLADORN_HELP_BOOK_BASE)));

    const wxHtmlHelpDataItems& contents = help.GetHelpData()->GetContentsArray();
    EXPECT_GE(contents.size(), 10u);
    EXPECT_FALSE(help.GetHelpData()->GetIndexArray().empty());
    wxFileSystem fs;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const wxHtmlHelpDataItem& item = contents[i];
        std::unique_ptr<wxFSFile> page(fs.OpenFile(item.GetFullPath().BeforeFirst('#')));
        EXPECT_NE(page, nullptr) << item.name.utf8_str().data() << " has no page";
    }

    // The sections that the main window, the login window, the limits and the settings dialogs
    // open by name, and a page for each editor.
    for (const char* section :
         {"Main window", "Login window", "Limitations window", "Program settings",
          "Active schedule", "Games", "History", "Log window"}) {
        EXPECT_TRUE(help.DisplaySection(section)) << section;
    }
    EXPECT_FALSE(help.DisplaySection("No such section"));
    help.Quit();
}

}  // namespace
