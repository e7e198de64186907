// The help window on the built help book: shown again and again, from the contents and from a
// section, it is laid out whole and the native toolkit has nothing to complain about.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/bookctrl.h>
#include <wx/filesys.h>
#include <wx/fs_zip.h>
#include <wx/html/helpfrm.h>
#include <wx/html/helpwnd.h>
#include <wx/listbox.h>
#include <wx/toolbar.h>
#include <wx/treectrl.h>

#include "client/ui/help.h"
#include "stderr_capture.h"

namespace {

void Pump() {
    for (int i = 0; i < 10; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
    }
}

// The book's navigation notebook: the parent of the contents tree's page.
wxBookCtrlBase* Navigation(wxHtmlHelpWindow* window) {
    wxWindow* tree = window->GetTreeCtrl();
    return tree != nullptr ? dynamic_cast<wxBookCtrlBase*>(tree->GetParent()->GetParent())
                           : nullptr;
}

TEST(HelpWindow, OpensWholeAndQuietlyFromTheContentsAndFromSections) {
    wxFileSystem::AddHandler(new wxZipFSHandler);
    HelpController help;
    ASSERT_TRUE(help.AddBook(wxFileName(wxString::FromUTF8(PLADORN_HELP_BOOK))));

    StderrCapture err;
    ASSERT_TRUE(err.ok());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round == 1)
            EXPECT_TRUE(help.DisplaySection("Main window"));
        else
            EXPECT_TRUE(help.DisplayContents());
        Pump();
        wxHtmlHelpFrame* frame = help.GetFrame();
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(frame->IsShown());
        wxHtmlHelpWindow* window = frame->GetHelpWindow();
        // The toolbar spans the window; the navigation and the page share the rest.
        EXPECT_EQ(window->GetToolBar()->GetSize().x, window->GetClientSize().x);
        EXPECT_GT(window->GetHtmlWindow()->GetSize().y, window->GetToolBar()->GetSize().y);
        wxBookCtrlBase* pages = Navigation(window);
        ASSERT_NE(pages, nullptr);
        ASSERT_GE(pages->GetPageCount(), 3u);  // contents, index, search
        for (std::size_t i = 0; i < pages->GetPageCount(); ++i)
            EXPECT_EQ(pages->GetPage(i)->GetSize(), pages->GetCurrentPage()->GetSize()) << i;
        frame->Close();
        Pump();
        EXPECT_EQ(help.GetFrame(), nullptr);
    }
    // Not one line: no critical, no warning of the native toolkit, no message of the toolkit.
    EXPECT_EQ(err.Stop(), "");
    help.Quit();
}

}  // namespace
