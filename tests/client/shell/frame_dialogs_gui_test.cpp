// The main window's "Log file" and "About" commands against the real server: the log that the
// server publishes is shown, and the About box carries the window's own title.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <wx/textctrl.h>

#include "client/shell/about_dlg.h"
#include "client/shell/log_window.h"
#include "client/shell/my_frame.h"
#include "client/ui/text_conv.h"
#include "shell_session.h"

namespace {

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FrameDialogs, LogFileShowsTheServersLogAndAboutShowsTheSameTitle) {
    ShellSession session;
    auto* frame = new MyFrame;
    ASSERT_NE(frame->GetLogWindow(), nullptr);
    ASSERT_NE(frame->GetAboutDialog(), nullptr);

    wxCommandEvent log_file(wxEVT_MENU, ID_LOG_FILE);
    frame->ProcessWindowEvent(log_file);
    LogWindow* log = frame->GetLogWindow();
    EXPECT_TRUE(log->IsShown());
    const std::string on_disk = FileText(session.server.installation().log_path());
    ASSERT_FALSE(on_disk.empty()) << "the server writes its log at start";
    // The server may have appended since: what is shown is a prefix of the file now.
    const wxString shown = log->text_ctrl()->GetValue();
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(on_disk.rfind(bytes_from_wx(shown), 0), 0u);

    EXPECT_EQ(frame->GetTitle(), ProductTitle());
    bool about_was_shown = false;
    AboutDlg* about = frame->GetAboutDialog();
    about->CallAfter([about, &about_was_shown] {
        about_was_shown = about->IsModal();
        about->EndModal(wxID_OK);
    });
    wxCommandEvent about_command(wxEVT_MENU, ID_ABOUT);
    frame->ProcessWindowEvent(about_command);
    EXPECT_TRUE(about_was_shown);
    EXPECT_EQ(about->GetTitle(), "About " + frame->GetTitle());

    frame->DoQuit();
    Pump();
}

}  // namespace
