#pragma once

#include <wx/panel.h>
#include <wx/string.h>

#include "client/editors/settings_model.h"

class CoreClient;
class wxTextCtrl;

// The "Login/Password" page of the settings dialog: the administrator's login name and a new
// password typed twice. The stored password is never shown; both password fields start empty
// and are emptied again after every save.
class SettingsLoginPage : public wxPanel {
  public:
    SettingsLoginPage(wxWindow* parent, CoreClient& core);

    /// Shows the stored login name and empties the password fields.
    void Load();
    /// Sends the login name and, when typed twice alike, the new password, when either was
    /// changed; tells the user when the passwords differ or nothing could be stored.
    void Save();

  private:
    void CreateControls();
    void OnTextChanged(wxCommandEvent& event);

    CoreClient& m_core;
    LoginSettings m_model;
    wxString m_login;
    wxString m_password;
    wxString m_passwordAgain;
    wxString m_loadedLogin;  // the name as Load showed it
    bool m_modified = false;
    wxTextCtrl* m_passwordField = nullptr;
    wxTextCtrl* m_passwordAgainField = nullptr;
};
