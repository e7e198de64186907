// The main window against the real server: the administrator state of every control, the
// statistics and tray state on every weekday, the edited user through the settings, first run,
// the window without a notification area, quitting from the tray during a modal dialog, hiding
// with the help window over a dialog, and a connection lost mid-session.

#include <functional>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/calctrl.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/generic/calctrlg.h>
#include <wx/html/helpctrl.h>
#include <wx/html/helpfrm.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/timer.h>

#include "client/editors/sched_grid.h"
#include "client/editors/schedule_page.h"
#include "client/editors/settings_users_page.h"
#include "client/editors/settings_window.h"
#include "client/editors/time_wizard.h"
#include "client/shell/login_dlg.h"
#include "client/shell/my_frame.h"
#include "client/shell/tray_icon.h"
#include "client/ui/help.h"
#include "client/ui/wx_time.h"
#include "common/protocol.h"
#include "shell_session.h"
#include "tests/client/scripted_prompter.h"
#include "tests/server/service/protocol_client.h"

namespace {

void Press(wxWindow* w, int id) {
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(w);
    w->ProcessWindowEvent(click);
}

TEST(Frame, AdministratorStateSwitchesEveryControl) {
    ShellSession session;
    FrameUnderTest t;
    MyFrame* f = t.frame;
    auto button = [&](int id) { return dynamic_cast<wxButton*>(f->FindWindow(id)); };
    auto check = [&](bool admin) {
        SCOPED_TRACE(admin ? "administrator" : "normal");
        EXPECT_EQ(f->IsLoggedIn(), admin);
        ASSERT_NE(button(ID_BTN_LIMITATION), nullptr);
        EXPECT_EQ(button(ID_BTN_LIMITATION)->IsEnabled(), admin);
        EXPECT_EQ(button(ID_BTN_LOG_FILE)->IsEnabled(), admin);
        EXPECT_EQ(button(ID_BTN_SETTINGS)->IsEnabled(), admin);
        wxButton* logon = button(admin ? ID_BTN_LOGOUT : ID_BTN_LOGON);
        ASSERT_NE(logon, nullptr);
        EXPECT_EQ(logon->GetLabel(), admin ? "Logout" : "Login");
        EXPECT_TRUE(logon->IsEnabled());
        for (wxMenuItem* item : f->GetAdminMenu()->GetMenuItems()) {
            if (item->IsSeparator()) continue;
            EXPECT_EQ(item->IsEnabled(), item->GetId() == ID_LOGON ? !admin : admin)
                << item->GetItemLabelText();
        }
    };
    check(false);
    // Today's weekday is pressed, and the user choice starts with "Default" for user 0.
    EXPECT_EQ(f->PressedToggle(), toggle_id_of_weekday(wxDateTime::Today().GetWeekDay()));
    ASSERT_GE(f->GetUserChoice()->GetCount(), 1u);
    EXPECT_EQ(f->GetUserChoice()->GetString(0), "Default");
    EXPECT_EQ(f->GetUserIds().front(), 0);

    // The Login button runs the login dialog; a good login switches the state.
    LoginDlg* dialog = f->GetLoginDialog();
    dialog->CallAfter([dialog] {
        dialog->LoginField()->ChangeValue(kLogin);
        dialog->PasswordField()->ChangeValue(kPassword);
        Press(dialog, wxID_OK);
    });
    Press(f, ID_BTN_LOGON);
    check(true);
    Press(f, ID_BTN_LOGOUT);
    check(false);
    // The server ended the login too.
    EXPECT_FALSE(session.client->set_property("first_run", "y"));
}

TEST(Frame, WeekdayTogglesMoveTheCalendarWithinItsWeek) {
    ShellSession session;
    FrameUnderTest t;
    MyFrame* f = t.frame;
    ASSERT_TRUE(f->GetCalendar()->SetDate(wxDateTime(16, wxDateTime::Dec, 2026)));  // Wednesday
    wxCommandEvent sunday(wxEVT_TOGGLEBUTTON, ID_TOGGLE_SUNDAY);
    f->ProcessWindowEvent(sunday);
    EXPECT_EQ(f->GetCalendar()->GetDate().GetDay(), 20);
    EXPECT_EQ(f->PressedToggle(), ID_TOGGLE_SUNDAY);
    Press(f, ID_BTN_TODAY);
    EXPECT_TRUE(f->GetCalendar()->GetDate().IsSameDate(wxDateTime::Today()));
}

TEST(Frame, StatisticsAndTrayFollowTheServer) {
    ShellSession session;
    FrameUnderTest t;
    MyFrame* f = t.frame;
    f->Show();
    f->UpdateStatistics();
    EXPECT_EQ(f->GetStatisticsValue(0)->GetLabel(), "Default");
    // A new database allows user 0 the whole day without a limit.
    EXPECT_EQ(f->GetStatisticsValue(1)->GetLabel(), "Unlimited");
    EXPECT_EQ(f->GetStatisticsValue(2)->GetLabel(), "0:00:00 (0%)");
    EXPECT_EQ(f->GetTrayImage(), 1);
    EXPECT_TRUE(f->GetTrayTooltip().StartsWith("Remain time: ")) << f->GetTrayTooltip();
    ASSERT_TRUE(session.client->auth(kLogin, kPassword));
    f->SetLoggedIn(true);
    f->UpdateStatistics();
    EXPECT_EQ(f->GetTrayImage(), 0);
}

// The client's clock reads `*now` while this lives.
struct FakeClock {
    explicit FakeClock(const wxDateTime* now) {
        set_client_clock([now] { return *now; });
    }
    ~FakeClock() { set_client_clock({}); }
};

// Replaces the intervals of weekday `day`'s rule on the server: each pair is (from, to) in hours
// within that day, for user 0.
void SetDayWindows(CoreClient& client, int day, std::vector<std::pair<int, int>> windows) {
    using boost::posix_time::hours;
    const int32_t id = fixed_rule::of_day(day);
    ASSERT_TRUE(client.get_rule(id, true));
    rule r = *client.find_rule(id);
    r.intervals.clear();
    for (const auto& [from, to] : windows)
        r.intervals.emplace_back(hours(24 * day + from), hours(24 * day + to), "", 0);
    r.limits[0] = 2 * 3600;
    ASSERT_TRUE(client.set_rule(id, r));
}

TEST(Frame, StatisticsOfTheSameScheduleReadTheSameOnEveryWeekday) {
    ShellSession session;
    ASSERT_TRUE(session.client->auth(kLogin, kPassword));
    // Twelve hours on every day, the last window running to the day's end (on Sunday the end of
    // the week), and a day limit of two hours.
    for (int day = 0; day < 7; ++day) SetDayWindows(*session.client, day, {{8, 16}, {20, 24}});
    wxDateTime now(14, wxDateTime::Dec, 2026, 12);  // a Monday
    FakeClock clock(&now);
    FrameUnderTest t;
    MyFrame* f = t.frame;
    f->Show();
    for (int day = 0; day < 7; ++day) {
        SCOPED_TRACE(testing::Message() << "day " << day);
        now =
            wxDateTime(static_cast<wxDateTime::wxDateTime_t>(14 + day), wxDateTime::Dec, 2026, 12);
        // The calendar starts on the clock's date; "Today" goes back to it.
        if (day > 0) Press(f, ID_BTN_TODAY);
        EXPECT_TRUE(f->GetCalendar()->GetDate().IsSameDate(now));
        EXPECT_EQ(f->PressedToggle(), ID_TOGGLE_MONDAY + day);
        f->UpdateStatistics();
        EXPECT_EQ(f->GetStatisticsValue(1)->GetLabel(), "12:00:00 (50%)");
        EXPECT_EQ(f->GetStatisticsValue(2)->GetLabel(), "12:00:00 (50%)");
        EXPECT_EQ(f->GetStatisticsValue(3)->GetLabel(), "2:00:00");
    }
    // Sunday's whole day, to the last moment of the week.
    SetDayWindows(*session.client, 6, {{0, 24}});
    f->UpdateStatistics();
    EXPECT_EQ(f->GetStatisticsValue(1)->GetLabel(), "Unlimited");
    EXPECT_EQ(f->GetStatisticsValue(2)->GetLabel(), "0:00:00 (0%)");
}

// Runs the settings dialog from the frame; `act` runs inside its modal loop, then OK is pressed.
void RunSettings(MyFrame* f, std::function<void(SettingsWindow*)> act) {
    f->CallAfter([f, act] {
        auto* dialog = dynamic_cast<SettingsWindow*>(f->OpenModalDialog());
        ASSERT_NE(dialog, nullptr);
        act(dialog);
        Press(dialog, wxID_OK);
        if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);  // never hang the test
    });
    Press(f, ID_BTN_SETTINGS);
}

// The list box of the settings' users page.
wxListBox* UsersList(SettingsWindow* dialog) {
    for (wxWindow* child : dialog->users_page()->GetChildren())
        if (auto* list = dynamic_cast<wxListBox*>(child)) return list;
    return nullptr;
}

TEST(Frame, UserChoiceAndPagesAgreeAfterTheSettings) {
    ShellSession session;
    ScriptedPrompter prompter;
    ASSERT_TRUE(session.client->auth(kLogin, kPassword));
    ASSERT_TRUE(session.client->set_users(
        {{0, user_entry("All users")}, {1, user_entry("kid")}, {2, user_entry("teen")}}));
    {
        // The server charges the teen's time now, as after the teen's desktop login.
        protocol_client other(session.server.port());
        ASSERT_TRUE(other.login(kLogin, kPassword));
        ASSERT_EQ(other.call("set current user", std::string("teen")), 0);
    }
    FrameUnderTest t;
    MyFrame* f = t.frame;
    auto* schedule = dynamic_cast<SchedulePage*>(f->GetNotebook()->GetPage(0));
    ASSERT_NE(schedule, nullptr);
    auto check = [&](int32_t user, const char* shown) {
        EXPECT_EQ(f->ChosenUser(), user);
        EXPECT_EQ(f->GetUserChoice()->GetStringSelection(), shown);
        EXPECT_EQ(schedule->Grid()->Model()->user(), user);
        EXPECT_EQ(f->GetLimitsDialog()->SelectedUser(), user);
    };
    auto choose = [&](int entry) {
        f->GetUserChoice()->SetSelection(entry);
        wxCommandEvent event(wxEVT_CHOICE, ID_USER_CHOICE);
        event.SetInt(entry);
        f->ProcessWindowEvent(event);
    };
    // A login edits the current user.
    f->SetLoggedIn(true);
    check(2, "teen");

    // The kid chosen in the list stays chosen through the settings, and stays edited.
    choose(1);
    check(1, "kid");
    RunSettings(f, [](SettingsWindow*) {});
    check(1, "kid");

    // The kid removed in the settings: user 0 is edited again, everywhere.
    prompter.answers = {wxYES};
    RunSettings(f, [](SettingsWindow* dialog) {
        wxListBox* list = UsersList(dialog);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->GetString(0), "kid");
        list->SetSelection(0);
        dialog->users_page()->RemoveUser();
    });
    EXPECT_EQ(session.client->get_users().count(1), 0u);
    EXPECT_EQ(f->GetUserChoice()->GetCount(), 2u);
    check(0, "Default");

    // A user added and chosen, then the current user removed: a login keeps the chosen user
    // rather than edit one the table no longer lists.
    prompter.texts = {"amy"};
    RunSettings(f, [](SettingsWindow* dialog) { dialog->users_page()->AddUser(); });
    ASSERT_EQ(f->GetUserChoice()->GetCount(), 3u);
    choose(2);
    check(3, "amy");
    prompter.answers = {wxYES};
    RunSettings(f, [](SettingsWindow* dialog) {
        UsersList(dialog)->SetSelection(0);  // teen
        dialog->users_page()->RemoveUser();
    });
    check(3, "amy");
    f->SetLoggedIn(true);
    check(3, "amy");
    EXPECT_EQ(prompter.asked.size(), 3u) << "two questions and the name, no error";
}

TEST(Frame, FirstRunSetsUpTheAdministratorAndEntersTheAdministratorState) {
    ShellSession session(ShellSession::Start::first_run);
    ScriptedPrompter prompter;
    FrameUnderTest t;
    MyFrame* f = t.frame;
    auto type = [](LoginDlg* dialog, const char* installation_password) {
        dialog->InstallationPasswordField()->ChangeValue(installation_password);
        dialog->PasswordField()->ChangeValue("pw1");
        dialog->ConfirmationField()->ChangeValue("pw1");
        Press(dialog, wxID_OK);
    };
    f->CallAfter([f, &session, type] {
        auto* dialog = dynamic_cast<LoginDlg*>(f->OpenModalDialog());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->GetTitle(), "Administration information");
        type(dialog, "wrong");
        // Refused: the set-up goes on, and nothing of it is done yet.
        dialog->CallAfter([f, &session, type, dialog] {
            EXPECT_TRUE(dialog->IsModal());
            EXPECT_FALSE(f->IsLoggedIn());
            EXPECT_EQ(session.client->get_property("first_run", "y", true), "y");
            type(dialog, kPassword);
        });
    });
    f->PostInit();
    EXPECT_TRUE(f->IsLoggedIn());
    EXPECT_EQ(session.client->get_property("first_run", "y", true), "n");
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_NE(prompter.asked[0].text.find("installation password"), std::string::npos);
}

TEST(Frame, WithoutANotificationAreaTheWindowIsNeverHiddenIntoNothing) {
    if (wxTaskBarIcon::IsAvailable()) GTEST_SKIP() << "this display has a notification area";
    ShellSession session;
    ASSERT_TRUE(session.client->set_property("user.load.minimized", "y"));
    FrameUnderTest t;
    MyFrame* f = t.frame;
    f->PostInit();
    EXPECT_TRUE(f->IsShown());
    wxCloseEvent close(wxEVT_CLOSE_WINDOW, f->GetId());
    close.SetCanVeto(true);
    f->ProcessWindowEvent(close);
    EXPECT_TRUE(close.GetVeto());
    EXPECT_TRUE(f->IsShown());
    EXPECT_EQ(g_main_frame, f);
}

TEST(Frame, TrayDuringAModalDialogOnlyRaisesItThenQuitAsksAndEnds) {
    ShellSession session;
    ScriptedPrompter prompter;
    FrameUnderTest t;
    MyFrame* f = t.frame;
    f->Show();
    LoginDlg* dialog = f->GetLoginDialog();
    dialog->CallAfter([f, dialog] {
        f->GetTrayIcon()->QuitFromTray();
        f->GetTrayIcon()->ShowHide();
        dialog->CallAfter([dialog] { dialog->EndModal(0); });
    });
    Press(f, ID_BTN_LOGON);
    Pump();
    EXPECT_EQ(g_main_frame, f);
    EXPECT_TRUE(f->IsShown());
    EXPECT_TRUE(f->IsEnabled());
    EXPECT_TRUE(prompter.asked.empty());

    prompter.answers = {wxNO, wxYES};
    f->GetTrayIcon()->QuitFromTray();
    Pump();
    EXPECT_EQ(g_main_frame, f);  // No keeps the client
    f->GetTrayIcon()->QuitFromTray();
    Pump();
    EXPECT_EQ(g_main_frame, nullptr);
    ASSERT_EQ(prompter.asked.size(), 2u);
    EXPECT_EQ(prompter.asked[1].text, "Do you relly need to quit Pladorn?");
}

// The help window shown over a modal dialog holds the input with a loop of its own. Minimised
// then, the main window hides the dialog, whose loop must still return: the main window works
// again when it is shown, and quitting is not held up.
TEST(Frame, HidingWithTheHelpWindowOverTheLoginDialogEndsTheDialogAndQuitEnds) {
    ShellSession session;
    FrameUnderTest t;
    MyFrame* f = t.frame;
    ASSERT_NE(g_help_controller, nullptr);
    ASSERT_TRUE(g_help_controller->AddBook(wxFileName(wxString::FromUTF8(PLADORN_HELP_BOOK))));
    f->Show();
    LoginDlg* dialog = f->GetLoginDialog();
    // A loop that never returns is ended from here, so that a failing fix fails the test
    // rather than hang it.
    int stuck = 0;
    wxTimer guard;
    guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        ++stuck;
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->ScheduleExit();
    });
    guard.Start(5000);
    bool help_held_input = false;
    dialog->CallAfter([&] {
        // Run by the help window's loop: the window manager minimises the main window.
        wxTheApp->CallAfter([&] {
            help_held_input = g_help_controller->GetFrame() != nullptr &&
                              g_help_controller->GetFrame()->IsGrabbed();
            f->HideToTray(true);
        });
        Press(dialog, wxID_HELP);
    });
    Press(f, ID_BTN_LOGON);
    Pump();
    guard.Stop();
    EXPECT_TRUE(help_held_input);
    EXPECT_EQ(stuck, 0) << "loops that never returned";
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(f->OpenModalDialog(), nullptr);
    // The help window stays open, as a window of its own.
    ASSERT_NE(g_help_controller->GetFrame(), nullptr);
    EXPECT_TRUE(g_help_controller->GetFrame()->IsShown());
    EXPECT_FALSE(g_help_controller->GetFrame()->IsGrabbed());
    f->DoQuit();
    Pump();
    EXPECT_EQ(g_main_frame, nullptr);
}

TEST(Frame, LostConnectionEndsInOrderWithOneMessage) {
    ShellSession session;
    ScriptedPrompter prompter;
    FrameUnderTest t;
    MyFrame* f = t.frame;
    f->Show();
    f->UpdateStatistics();
    session.server.stop();
    for (int i = 0; i < 3 && g_main_frame != nullptr; ++i) f->UpdateStatistics();
    Pump();
    EXPECT_EQ(g_main_frame, nullptr);
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(prompter.asked[0].caption, "Error");
}

}  // namespace
