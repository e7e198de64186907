#pragma once

#include <wx/dialog.h>

class CoreClient;
class SettingsLoginPage;
class SettingsSoundPage;
class SettingsStartupPage;
class SettingsUsersPage;
class wxCloseEvent;

// The modal "Administrator settings" dialog: four notebook pages (login and password, warning
// sounds, start-up, users) that read their values from the server and write them back. The
// dialog decides when all pages load (at construction, before each run, on "Reset" and when the
// edits are thrown away) and when all save (OK); it keeps no settings of its own.
//
// The main window creates the one dialog at start, runs it from its Settings command while the
// administrator is logged in, and hides rather than destroys it between runs.
class SettingsWindow : public wxDialog {
  public:
    /// Builds the dialog on the client's proxy `g_core_client` and loads the pages.
    explicit SettingsWindow(wxWindow* parent);
    /// The same on a given proxy, which must outlive the dialog.
    SettingsWindow(wxWindow* parent, CoreClient& core);

    /// Loads every page and shows the dialog modally: wxID_OK after OK, wxID_CANCEL after
    /// "Close" or the close box.
    int Run();

    void LoadPages();
    /// Saves every page in order; a page that refuses tells the user and the others still save.
    void SavePages();

    SettingsLoginPage* login_page() const { return m_loginPage; }
    SettingsSoundPage* sound_page() const { return m_soundPage; }
    SettingsStartupPage* startup_page() const { return m_startupPage; }
    SettingsUsersPage* users_page() const { return m_usersPage; }

  private:
    void CreateControls(CoreClient& core);
    void OnOk(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnReset(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void End(int code);

    // Child windows of the notebook, owned by the toolkit's window tree.
    SettingsLoginPage* m_loginPage = nullptr;
    SettingsSoundPage* m_soundPage = nullptr;
    SettingsStartupPage* m_startupPage = nullptr;
    SettingsUsersPage* m_usersPage = nullptr;
};
