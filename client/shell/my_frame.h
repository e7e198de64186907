#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <wx/datetime.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include "client/shell/tray_icon.h"

class AboutDlg;
class GamesPage;
class HistoryPage;
class LogWindow;
class LoginDlg;
class SchedulePage;
class SettingsWindow;
class TimeWizard;
class TrayIcon;
class wxBoxSizer;
class wxButton;
class wxChoice;
class wxDialog;
class wxGenericCalendarCtrl;
class wxMenu;
class wxNotebook;
class wxStaticBitmap;
class wxStaticBoxSizer;
class wxStaticText;
class wxTipProvider;
class wxToggleButton;
class wxCalendarEvent;

/// Identifiers of the main window's menu items and controls.
enum FrameId {
    ID_QUIT = 0,
    ID_LOGON = 1,
    ID_SETTINGS = 2,
    ID_LIMITATION = 3,
    ID_LOG_FILE = 4,
    ID_LOGOUT = 5,
    ID_ADD_GAMES = 6,
    ID_HELP_CONTENTS = 7,
    ID_CONTEXT_HELP = 8,
    ID_TIP = 9,
    ID_ABOUT = 10,
    ID_SUPPORT = 12,
    ID_FORUM = 13,
    ID_SITE = 14,
    ID_BTN_LIMITATION = 15,
    ID_BTN_LOG_FILE = 16,
    ID_BTN_SETTINGS = 17,
    ID_BTN_LOGON = 18,
    ID_BTN_LOGOUT = 19,
    ID_BTN_TODAY = 20,
    ID_TOGGLE_MONDAY = 21,  // Monday 21 ... Sunday 27
    ID_TOGGLE_SUNDAY = 27,
    ID_USER_CHOICE = 28,
};

/// The identifier of a weekday's toggle, for a toolkit weekday (0 Sunday ... 6 Saturday):
/// Sunday 27, Monday 21 ... Saturday 26; any other value gives Monday's.
int toggle_id_of_weekday(int wx_weekday);

/// The client's one main window: the weekday row, the user choice, the notebook with the
/// editor pages, the administrator and calendar boxes, the schedule statistics and the tray
/// icon. Made once by the start-up; reaches the server through g_core_client only.
class MyFrame : public wxFrame {
  public:
    MyFrame();
    ~MyFrame() override;

    /// Shows the window (unless it starts in the tray), starts the timer, runs the first-run
    /// set-up and the tip of the day. Called once, right after the constructor.
    void PostInit();

    /// Asks, then quits.
    void Quit();
    /// The tear-down without asking: first every nested loop still running (dialogs, message
    /// boxes, pop-up menus) is ended, innermost first; once they have all returned, the timer,
    /// the dialogs, the help window, the tray icon and then the frame go.
    void DoQuit();
    /// Toggles the window (force_hide clear) or hides it (set); with no notification area
    /// hiding minimises instead, so the window can always be found again.
    void HideToTray(bool force_hide);
    /// Switches between the administrator and the normal state.
    void SetLoggedIn(bool on);
    /// Leaves the administrator state and ends the login on the server.
    void Logout();
    /// Makes the id the edited user of the pages and dialogs.
    void SelectUser(int32_t id);
    /// Refills the "User for edit:" choice from the server's user table, keeps the chosen user
    /// when the table still lists it (else user 0) and makes it the pages' edited user.
    void RefreshUsers();
    /// The user of the chosen entry of "User for edit:" (0 when none is chosen).
    int32_t ChosenUser() const;
    /// The tip-of-the-day dialog; stores the start-up choice and the tip index.
    void ShowTips(bool show_at_startup);
    /// One timer tick: the statistics, the tray icon and the history.
    void UpdateStatistics();

    /// The innermost modal dialog open now (the client's or a message box), or nullptr.
    wxDialog* OpenModalDialog() const;

    /// True when the desktop has a notification area (decided once, at construction).
    bool HasTray() const { return m_has_tray; }
    bool IsLoggedIn() const { return m_admin; }
    /// For tests and the start-up: the parts a test looks at.
    TrayIcon* GetTrayIcon() const { return m_tray; }
    wxTimer* GetTimer() const { return m_timer.get(); }
    LoginDlg* GetLoginDialog() const { return m_login_dialog; }
    TimeWizard* GetLimitsDialog() const { return m_limits_dialog; }
    wxNotebook* GetNotebook() const { return m_notebook; }
    LogWindow* GetLogWindow() const { return m_log_window; }
    AboutDlg* GetAboutDialog() const { return m_about_dialog; }
    wxGenericCalendarCtrl* GetCalendar() const { return m_calendar; }
    wxMenu* GetAdminMenu() const { return m_admin_menu; }
    wxStaticText* GetStatisticsValue(int index) const { return m_stats[index]; }
    wxChoice* GetUserChoice() const { return m_user_choice; }
    const std::vector<int32_t>& GetUserIds() const { return m_user_ids; }
    int GetTrayImage() const { return m_tray_image; }
    const wxString& GetTrayTooltip() const { return m_tray_tooltip; }
    /// The id of the pressed weekday toggle, 0 when none.
    int PressedToggle() const;

  private:
    // Construction (my_frame.cpp).
    void CreateControls();
    wxMenuBar* CreateMenuBar();
    wxBoxSizer* CreateLeftColumn(wxWindow* parent);
    wxBoxSizer* CreateRightColumn(wxWindow* parent);
    wxStaticBoxSizer* CreateWeekdayRow(wxWindow* parent);
    wxStaticBoxSizer* CreateAdminBox(wxWindow* parent);
    wxStaticBoxSizer* CreateCalendarBox(wxWindow* parent);
    wxStaticBoxSizer* CreateStatistics(wxWindow* parent);
    wxNotebook* CreateNotebook(wxWindow* parent);
    void AlignPageSizes();
    void PushKillMessageTranslations();
    void CreateTipProvider();
    void CreateHelpController();

    // Commands (my_frame_commands.cpp).
    void OnQuit(wxCommandEvent& event);
    void OnLogon(wxCommandEvent& event);
    void OnLogout(wxCommandEvent& event);
    void OnSettings(wxCommandEvent& event);
    void OnLimitation(wxCommandEvent& event);
    void OnLogFile(wxCommandEvent& event);
    void OnAddWindowsGames(wxCommandEvent& event);
    void OnHelpContents(wxCommandEvent& event);
    void OnContextHelp(wxCommandEvent& event);
    void OnTipOfTheDay(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnWebPage(wxCommandEvent& event);
    void OnToday(wxCommandEvent& event);
    void OnWeekdayToggle(wxCommandEvent& event);
    void OnUserChoice(wxCommandEvent& event);
    void OnCalendar(wxCalendarEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnSysColourChanged(wxSysColourChangedEvent& event);
    void OnIconize(wxIconizeEvent& event);
    void OnTimer(wxTimerEvent& event);
    // The selected date to the toggles and the pages.
    void ShowDate(const wxDateTime& date);
    // Refills the user choice and chooses the first of `preferred` that the table lists, else
    // user 0, else the first entry; tells no page.
    void FillUserChoice(std::initializer_list<int32_t> preferred);
    // Ends the program in order once the connection to the server is gone.
    void CheckConnection();
    // The last step of quitting, once no nested loop runs any more.
    void TearDown();
    // The last step of hiding to the tray, once the dialogs' loops have returned: the dialogs
    // and the window hide (with no notification area the window minimises).
    void HideWindows();

    wxStaticBitmap* m_banner = nullptr;
    wxStaticBoxSizer* m_weekday_row = nullptr;
    wxGenericCalendarCtrl* m_calendar = nullptr;
    wxMenu* m_admin_menu = nullptr;
    TimeWizard* m_limits_dialog = nullptr;
    SettingsWindow* m_settings_dialog = nullptr;
    LoginDlg* m_login_dialog = nullptr;
    LogWindow* m_log_window = nullptr;
    AboutDlg* m_about_dialog = nullptr;
    std::array<wxStaticText*, 9> m_stats{};
    std::array<wxToggleButton*, 7> m_toggles{};
    wxButton* m_btn_limitation = nullptr;
    wxButton* m_btn_log_file = nullptr;
    wxButton* m_btn_settings = nullptr;
    wxButton* m_btn_logon = nullptr;
    wxNotebook* m_notebook = nullptr;
    SchedulePage* m_schedule_page = nullptr;
    GamesPage* m_games_page = nullptr;
    HistoryPage* m_history_page = nullptr;
    std::unique_ptr<wxTimer> m_timer;
    wxChoice* m_user_choice = nullptr;
    wxStaticText* m_user_choice_label = nullptr;
    std::vector<int32_t> m_user_ids;
    TrayIcon* m_tray = nullptr;
    bool m_admin = false;
    bool m_closing = false;
    bool m_initialising = true;
    bool m_has_tray = false;
    bool m_connection_reported = false;
    std::unique_ptr<wxTipProvider> m_tips;
    // What the frame and the tray show now, so that they are set only when they change.
    int m_tray_image = -1;
    wxString m_tray_tooltip;
};

/// The one main window, set by its constructor; null before and after.
extern MyFrame* g_main_frame;
