#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

class wxTextCtrl;
class wxStaticText;

/// The administrator's login dialog. In login mode ("Authorization") it logs the connection in;
/// in first-run mode ("Administration information") the administrator gives the installation's
/// password and chooses the login name and password, which are stored on the server and then
/// used to log in, and the first run is marked done; that mode cannot be cancelled. Talks to the
/// server through g_core_client only.
class LoginDlg : public wxDialog {
  public:
    LoginDlg(wxWindow* parent, bool first_run);

    /// Shows the dialog modally with fresh fields; true when the administrator is logged in.
    bool Run();

    /// The field texts, for tests that type into the dialog.
    wxTextCtrl* LoginField() const { return m_login_field; }
    wxTextCtrl* PasswordField() const { return m_password_field; }
    wxTextCtrl* ConfirmationField() const { return m_confirmation_field; }
    /// First-run mode only: the installation's login. Its name field shows once the
    /// installation's login was refused, for an installation whose name differs.
    wxTextCtrl* InstallationLoginField() const { return m_installation_login_field; }
    wxTextCtrl* InstallationPasswordField() const { return m_installation_password_field; }

  private:
    void CreateControls();
    void OnOk(wxCommandEvent& event);
    void OnHelp(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    // Forgets every password typed: the strings and the fields.
    void ClearPasswords();
    // True when credentials may be sent; otherwise says why not.
    bool PeerTrusted();
    // First-run mode: stores the new login after the installation's; says what went wrong.
    void OnOkFirstRun();
    // Shows or hides a field of the grid with its label.
    static void ShowRowOf(wxTextCtrl* field, bool show);
    // Where root finds the installation's login: the path of its file, or words for it.
    static wxString DefaultLoginPlace();

    wxString m_login;
    wxString m_password;
    wxString m_confirmation;
    wxString m_installation_login;
    wxString m_installation_password;
    wxTextCtrl* m_login_field = nullptr;
    wxTextCtrl* m_password_field = nullptr;
    wxTextCtrl* m_confirmation_field = nullptr;
    wxTextCtrl* m_installation_login_field = nullptr;
    wxTextCtrl* m_installation_password_field = nullptr;
    wxStaticText* m_header = nullptr;
    bool m_first_run;
};
