// The main window's commands: quitting, hiding to the tray, logon and logout, dates, users,
// tips, help and the Windows games.

#include <algorithm>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/calctrl.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/generic/calctrlg.h>
#include <wx/html/helpctrl.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/tglbtn.h>
#include <wx/tipdlg.h>
#include <wx/utils.h>

#include "client/editors/games_page.h"
#include "client/editors/history_page.h"
#include "client/editors/schedule_page.h"
#include "client/editors/settings_window.h"
#include "client/editors/time_wizard.h"
#include "client/proxy/add_game.h"
#include "client/proxy/core_client.h"
#include "client/shell/about_dlg.h"
#include "client/shell/forced_end.h"
#include "client/shell/log_window.h"
#include "client/shell/login_dlg.h"
#include "client/shell/my_frame.h"
#include "client/shell/tray_icon.h"
#include "client/ui/help.h"
#include "client/ui/nested_loops.h"
#include "client/ui/prompter.h"
#include "client/ui/text_conv.h"
#include "client/ui/wx_time.h"

void MyFrame::Quit() {
    if (AskYesNo(_("Do you relly need to quit Pladorn?"), nullptr, wxICON_QUESTION)) DoQuit();
}

void MyFrame::DoQuit() {
    if (m_closing) return;
    m_closing = true;
    // From here on the process ends whatever happens below: a loop that never returns is cut
    // short by a further SIGTERM or SIGHUP, or by the deadline.
    ArmForcedEnd();
    if (m_timer) m_timer->Stop();
    // A nested loop still on the stack would return into destroyed windows: they are ended
    // first, innermost first, and the windows go only after the last one has returned.
    NestedLoops::Get().EndAll([this] { TearDown(); });
}

void MyFrame::TearDown() {
    m_tips.reset();
    m_timer.reset();
    // The help window may belong to a dialog: the controller lets go of it before the dialogs go.
    if (g_help_controller != nullptr) g_help_controller->Quit();
    for (wxDialog* dialog : std::initializer_list<wxDialog*>{
             m_limits_dialog, m_settings_dialog, m_login_dialog, m_log_window, m_about_dialog})
        if (dialog != nullptr) dialog->Destroy();
    m_limits_dialog = nullptr;
    m_settings_dialog = nullptr;
    m_login_dialog = nullptr;
    m_log_window = nullptr;
    m_about_dialog = nullptr;
    if (m_tray != nullptr) {
        m_tray->RemoveIcon();
        // Possibly called from inside the tray's own handler: delete it later.
        m_tray->Destroy();
        m_tray = nullptr;
    }
    Destroy();
    // The windows are deleted by the toolkit's idle processing, and the program ends when the
    // last one has gone. Nothing else may wake that processing once the windows are closed (no
    // timer, no input), so it is woken here.
    wxWakeUpIdle();
}

wxDialog* MyFrame::OpenModalDialog() const {
    return NestedLoops::Get().InnermostDialog();
}

void MyFrame::HideToTray(bool force_hide) {
    // Quitting ends the loops itself, and nothing it tears down may be shown or hidden again.
    if (m_closing) return;
    if (!force_hide && (!IsShown() || IsIconized())) {
        if (IsIconized()) Iconize(false);
        Show(true);
        Raise();
        return;
    }
    if (m_admin && AskYesNo(_("You are logined as administrator.\nLogout before hide program?"),
                            nullptr, wxICON_QUESTION))
        Logout();
    // Quitting may have begun while the question was open (it ended the question's loop): the
    // windows are its to tear down.
    if (m_closing) return;
    // A modal dialog hides by ending its loop, and only the innermost loop can be ended: hidden
    // under the loop of its help window (or of a message box), the dialog would never return,
    // and its loop would hold up every later end. Those inside it end first; the windows hide
    // once they have returned.
    NestedLoops::Get().EndLoopsFrom({m_login_dialog, m_settings_dialog}, [this] { HideWindows(); });
}

void MyFrame::HideWindows() {
    if (m_limits_dialog != nullptr) m_limits_dialog->Show(false);
    if (m_settings_dialog != nullptr) m_settings_dialog->Hide();
    if (m_login_dialog != nullptr) m_login_dialog->Hide();
    if (m_log_window != nullptr) m_log_window->Hide();
    // Without a notification area hiding would leave nothing to click: minimise instead.
    if (!m_has_tray) {
        if (!IsIconized()) Iconize(true);
        return;
    }
    Hide();
}

void MyFrame::OnClose(wxCloseEvent& event) {
    if (event.CanVeto()) {
        event.Veto();
        HideToTray(false);
        return;
    }
    // The session ends: the same tear-down as quitting, without the question, so that the timer
    // never fires into a freed frame and the tray icon goes away.
    DoQuit();
}

void MyFrame::OnIconize(wxIconizeEvent& event) {
    event.Skip();
    if (m_closing || m_initialising || !event.IsIconized() || !m_has_tray) return;
    HideToTray(true);
}

void MyFrame::OnQuit(wxCommandEvent&) {
    Quit();
}

void MyFrame::OnLogon(wxCommandEvent&) {
    if (m_login_dialog != nullptr && m_login_dialog->Run()) SetLoggedIn(true);
}

void MyFrame::OnLogout(wxCommandEvent&) {
    Logout();
}

void MyFrame::Logout() {
    SetLoggedIn(false);
    if (g_core_client != nullptr) g_core_client->logout();
}

void MyFrame::SetLoggedIn(bool on) {
    Freeze();
    for (wxButton* b : {m_btn_limitation, m_btn_log_file, m_btn_settings}) b->Enable(on);
    m_admin = on;
    // The edited user becomes the one whose time the server charges now; a current user that
    // the table does not list leaves the chosen one.
    const int32_t current = g_core_client != nullptr ? g_core_client->get_current_user() : 0;
    FillUserChoice({current, ChosenUser()});
    m_btn_logon->SetLabel(on ? _("Logout") : _("Login"));
    m_btn_logon->SetId(on ? ID_BTN_LOGOUT : ID_BTN_LOGON);
    // Minimised (the logout question on the way into the tray), the window reports an empty
    // client area, and laid out into it every control would be given a negative size. The
    // window keeps its size meanwhile: its sizer lays out again in the area it was given last.
    if (GetSizer() != nullptr) {
        if (IsIconized())
            GetSizer()->Layout();
        else
            Layout();
    }
    for (wxMenuItem* item : m_admin_menu->GetMenuItems()) {
        if (item->IsSeparator()) continue;
        item->Enable(item->GetId() == ID_LOGON ? !on : on);
    }
    m_schedule_page->SetEditable(on);
    m_games_page->SetEditable(on);
    m_schedule_page->SetUser(0);
    Thaw();
    // The pages edit the user that the choice shows.
    SelectUser(ChosenUser());
}

void MyFrame::RefreshUsers() {
    FillUserChoice({ChosenUser()});
    SelectUser(ChosenUser());
}

void MyFrame::FillUserChoice(std::initializer_list<int32_t> preferred) {
    m_user_ids.clear();
    m_user_choice->Clear();
    if (g_core_client != nullptr) {
        const user_map users = g_core_client->get_users();
        for (const auto& [id, entry] : users) {
            m_user_ids.push_back(id);
            m_user_choice->Append(id == 0 ? _("Default") : wx_from_bytes(entry.name()));
        }
    }
    // The entries set the choice's width (up to its bound): without a new layout a user added
    // meanwhile shows cut to the width that the earlier entries needed.
    m_user_choice->InvalidateBestSize();
    m_weekday_row->Layout();
    // The first preferred user still listed, else user 0, else the first entry.
    std::vector<int32_t> order(preferred);
    order.push_back(0);
    for (int32_t id : order) {
        const auto found = std::find(m_user_ids.begin(), m_user_ids.end(), id);
        if (found == m_user_ids.end()) continue;
        m_user_choice->SetSelection(static_cast<int>(found - m_user_ids.begin()));
        return;
    }
    if (!m_user_ids.empty()) m_user_choice->SetSelection(0);
}

int32_t MyFrame::ChosenUser() const {
    const int index = m_user_choice->GetSelection();
    if (index < 0 || static_cast<std::size_t>(index) >= m_user_ids.size()) return 0;
    return m_user_ids[static_cast<std::size_t>(index)];
}

void MyFrame::OnUserChoice(wxCommandEvent&) {
    const int index = m_user_choice->GetSelection();
    if (index >= 0 && static_cast<std::size_t>(index) < m_user_ids.size())
        SelectUser(m_user_ids[index]);
}

void MyFrame::SelectUser(int32_t id) {
    m_schedule_page->SetUser(id);
    if (m_limits_dialog != nullptr) m_limits_dialog->SelectUser(id);
}

void MyFrame::OnSettings(wxCommandEvent&) {
    if (m_settings_dialog != nullptr) m_settings_dialog->Run();
    RefreshUsers();
}

void MyFrame::OnLimitation(wxCommandEvent&) {
    if (m_limits_dialog != nullptr) m_limits_dialog->Show(true);
}

void MyFrame::OnLogFile(wxCommandEvent&) {
    if (m_log_window != nullptr) m_log_window->LoadAndShow();
}

void MyFrame::OnAbout(wxCommandEvent&) {
    if (m_about_dialog != nullptr) m_about_dialog->ShowAbout();
}

void MyFrame::OnAddWindowsGames(wxCommandEvent&) {
    windows_games_tally tally;
    if (g_core_client != nullptr)
        tally = add_windows_games(*g_core_client, game_dirs::from_registry());
    m_games_page->RefreshGames();
    // Say what really happened: how many were added, and how many the server refused.
    prompter().Message(wx_from_bytes(windows_games_message(tally)), _("Adding games"),
                       wxOK | (tally.refused > 0 ? wxICON_WARNING : wxICON_INFORMATION), nullptr);
}

void MyFrame::ShowTips(bool show_at_startup) {
    if (!m_tips) return;
    const bool again = wxShowTip(this, m_tips.get(), show_at_startup);
    if (g_core_client == nullptr) return;
    g_core_client->set_property("tips:is_show", again ? "y" : "n");
    g_core_client->set_property("tips.index",
                                std::to_string(static_cast<long>(m_tips->GetCurrentTip())));
}

void MyFrame::OnTipOfTheDay(wxCommandEvent&) {
    const std::string shown =
        g_core_client != nullptr ? g_core_client->get_property("tips:is_show", "y", false) : "y";
    ShowTips(shown == "y");
}

void MyFrame::OnHelpContents(wxCommandEvent&) {
    ShowHelpContents();
}

void MyFrame::OnContextHelp(wxCommandEvent&) {
    ShowHelpSection("Main window");
}

void MyFrame::OnWebPage(wxCommandEvent& event) {
    const char* address = event.GetId() == ID_SUPPORT ? PLADORN_SUPPORT_URL
                          : event.GetId() == ID_FORUM ? PLADORN_FORUM_URL
                                                      : PLADORN_SITE_URL;
    if (address[0] != '\0') wxLaunchDefaultBrowser(wxString::FromUTF8(address));
}

void MyFrame::ShowDate(const wxDateTime& date) {
    if (!date.IsValid()) return;
    const int pressed = toggle_id_of_weekday(date.GetWeekDay());
    for (wxToggleButton* t : m_toggles) t->SetValue(t->GetId() == pressed);
    m_schedule_page->SetDate(date);
    m_games_page->SetDate(date);
    m_history_page->SetDate(date);
}

int MyFrame::PressedToggle() const {
    for (wxToggleButton* t : m_toggles)
        if (t->GetValue()) return t->GetId();
    return 0;
}

void MyFrame::OnCalendar(wxCalendarEvent&) {
    ShowDate(m_calendar->GetDate());
}

void MyFrame::OnWeekdayToggle(wxCommandEvent& event) {
    const int id = event.GetId();
    for (wxToggleButton* t : m_toggles) t->SetValue(t->GetId() == id);
    static const wxDateTime::WeekDay days[] = {wxDateTime::Mon, wxDateTime::Tue, wxDateTime::Wed,
                                               wxDateTime::Thu, wxDateTime::Fri, wxDateTime::Sat,
                                               wxDateTime::Sun};
    if (id < ID_TOGGLE_MONDAY || id > ID_TOGGLE_SUNDAY) return;
    wxDateTime date = m_calendar->GetDate();
    if (!date.IsValid()) date = client_now().GetDateOnly();
    date.SetToWeekDayInSameWeek(days[id - ID_TOGGLE_MONDAY], wxDateTime::Monday_First);
    // Moving to a day outside the calendar's range would be refused; stay inside it.
    if (m_calendar->SetDate(date)) ShowDate(date);
}

void MyFrame::OnToday(wxCommandEvent&) {
    const wxDateTime today = client_now();
    m_calendar->SetDate(today);
    ShowDate(today);
}

void MyFrame::OnSysColourChanged(wxSysColourChangedEvent& event) {
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    Refresh(true);
    event.Skip();
}
