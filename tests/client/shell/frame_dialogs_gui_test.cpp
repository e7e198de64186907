// The main window's dialogs against the real server: the log that the server publishes is
// shown, the About box carries the window's own title, and every dialog opens centred over the
// window as it is when the dialog shows, without a word on standard error from the start on.

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <wx/display.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>

#include "client/editors/sched_grid.h"
#include "client/editors/schedule_page.h"
#include "client/editors/time_interval_input.h"
#include "client/editors/time_wizard.h"
#include "client/shell/about_dlg.h"
#include "client/shell/log_window.h"
#include "client/shell/my_frame.h"
#include "client/ui/text_conv.h"
#include "shell_session.h"
#include "tests/client/ui/stderr_capture.h"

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

wxPoint CentreOf(const wxRect& r) {
    return r.GetPosition() + wxPoint(r.width / 2, r.height / 2);
}

// Where the dialog that `command` opens is on the screen once it shows: a modal one is measured
// from inside its loop and cancelled, a modeless one (`modeless`) measured and left open.
wxRect OpenedAt(MyFrame* frame, int command, wxDialog* modeless = nullptr) {
    wxRect where;
    frame->CallAfter([frame, &where] {
        if (wxDialog* dialog = frame->OpenModalDialog()) {
            where = dialog->GetScreenRect();
            dialog->EndModal(wxID_CANCEL);
        }
    });
    wxCommandEvent event(wxEVT_MENU, command);
    frame->ProcessWindowEvent(event);
    Pump();
    if (modeless != nullptr) {
        EXPECT_TRUE(modeless->IsShown());
        where = modeless->GetScreenRect();
    }
    return where;
}

TEST(FrameDialogs, OpenCentredOverTheWindowWhereItIsThenAndTheStartWritesNothing) {
    ShellSession session;
    StderrCapture err;
    ASSERT_TRUE(err.ok());
    auto* frame = new MyFrame;
    frame->PostInit();
    Pump();
    ASSERT_TRUE(frame->IsShown());
    // Away from where the start put it: the dialogs follow the window.
    frame->Move(frame->GetPosition() + wxPoint(-60, 40));
    Pump();
    const wxPoint centre = CentreOf(frame->GetScreenRect());

    const struct {
        const char* name;
        int command;
        wxDialog* modeless;
    } dialogs[] = {{"login", ID_LOGON, nullptr},
                   {"settings", ID_SETTINGS, nullptr},
                   {"about", ID_ABOUT, nullptr},
                   {"limits", ID_LIMITATION, frame->GetLimitsDialog()},
                   {"log", ID_LOG_FILE, frame->GetLogWindow()}};
    for (const auto& d : dialogs) {
        SCOPED_TRACE(d.name);
        const wxRect rect = OpenedAt(frame, d.command, d.modeless);
        ASSERT_FALSE(rect.IsEmpty()) << "never shown";
        const wxPoint off = CentreOf(rect) - centre;
        EXPECT_LE(std::abs(off.x), 1);
        EXPECT_LE(std::abs(off.y), 1);
    }

    // A modeless dialog that is open stays where the user put it when asked for again.
    TimeWizard* limits = frame->GetLimitsDialog();
    const wxPoint moved = limits->GetPosition() + wxPoint(50, 50);
    limits->Move(moved);
    Pump();
    EXPECT_EQ(OpenedAt(frame, ID_LIMITATION, limits).GetPosition(), moved);
    limits->Show(false);
    frame->GetLogWindow()->Hide();

    // The schedule's interval dialogs open over the list they edit.
    SchedGrid* grid = static_cast<SchedulePage*>(frame->GetNotebook()->GetPage(0))->Grid();
    TimeIntervalInput* interval = grid->AllowedDialog();
    wxRect interval_rect;
    interval->CallAfter([interval, &interval_rect] {
        interval_rect = interval->GetScreenRect();
        interval->EndModal(wxID_CANCEL);
    });
    interval->ShowModal();
    const wxPoint interval_off = CentreOf(interval_rect) - CentreOf(grid->GetScreenRect());
    EXPECT_LE(std::abs(interval_off.x), 1);
    EXPECT_LE(std::abs(interval_off.y), 1);

    // With the window hidden (in the tray) there is nothing to centre over but the screen.
    frame->Hide();
    Pump();
    const wxRect about = OpenedAt(frame, ID_ABOUT);
    const wxPoint screen_off =
        CentreOf(about) - CentreOf(wxDisplay(frame->GetAboutDialog()).GetClientArea());
    EXPECT_LE(std::abs(screen_off.x), 1);
    EXPECT_LE(std::abs(screen_off.y), 1);

    frame->DoQuit();
    Pump();
    // Not a line: no toolkit message ("ClientToScreen cannot work when toplevel window is not
    // shown" from centring over a window not shown yet), no critical of the native toolkit.
    EXPECT_EQ(err.Stop(), "");
}

}  // namespace
