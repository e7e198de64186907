/*
 * Builds and runs the administrator's login dialog in one of two modes, chosen at construction.
 * Run clears the values, puts the default login name in place in first-run mode, fills the fields
 * through their validators and shows the dialog modally. OnOk either logs in through g_core_client
 * or hands the typed values to FirstRunSetup, then ends the modal loop with 1 on success or 0 when
 * the caller must go on without a login. Every path that ends the dialog clears the typed
 * passwords from the members and the fields.
 */
#include "client/shell/login_dlg.h"

#include <optional>
#include <string>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/valgen.h>

#include "client/proxy/change_failure.h"
#include "client/proxy/core_client.h"
#include "client/proxy/first_run_setup.h"
#include "client/ui/bold_label.h"
#include "client/ui/centring.h"
#include "client/ui/help.h"
#include "client/ui/prompter.h"
#include "client/ui/text_conv.h"
#include "common/installation.h"
#include "platform/socket.h"

LoginDlg::LoginDlg(wxWindow* parent, bool first_run)
    : wxDialog(parent, wxID_ANY, first_run ? _("Administration information") : _("Authorization"),
               wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
      m_first_run(first_run) {
    CreateControls();
    Bind(wxEVT_BUTTON, &LoginDlg::OnOk, this, wxID_OK);
    Bind(wxEVT_BUTTON, &LoginDlg::OnHelp, this, wxID_HELP);
    Bind(wxEVT_BUTTON, &LoginDlg::OnCancel, this, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, &LoginDlg::OnClose, this);
    // Without a Cancel button the toolkit would map Escape to the affirmative button and store an
    // empty password; in first-run mode Escape does nothing.
    SetEscapeId(m_first_run ? wxID_NONE : wxID_CANCEL);
}

void LoginDlg::CreateControls() {
    auto* top = new wxBoxSizer(wxVERTICAL);

    m_header = new BoldLabel(this, _("Please, input administrator login and password:"));
    top->Add(m_header, 0, wxEXPAND | wxALL, 5);
    if (m_first_run) {
        const wxString text = wxString::Format(
            // TRANSLATORS: %s is the path of the file that holds the installation's login.
            _("The installation password was printed when Pladorn was installed on this "
              "computer, or made by the server at its first start; root can read it in %s."),
            DefaultLoginPlace());
        auto* note = new wxStaticText(this, wxID_ANY, text);
        // A wrap width of 50 average characters keeps the long note from widening the dialog.
        note->Wrap(GetCharWidth() * 50);
        top->Add(note, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
    }

    // Two columns, each row a label and then its field, added by add_row. ShowRowOf relies on that
    // order: a field's label is the sizer item just before it. Column 1, the fields, takes the
    // spare width.
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    // The validator binds each field to its member string. TransferDataToWindow in Run fills the
    // fields from the members, and TransferDataFromWindow in OnOk reads them back.
    auto add_row = [&](const wxString& label, long style, wxString* value) {
        grid->Add(new BoldLabel(this, label), 0, wxALIGN_CENTER_VERTICAL);
        auto* field = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                     wxDefaultSize, style, wxGenericValidator(value));
        grid->Add(field, 0, wxEXPAND);
        return field;
    };
    if (m_first_run) {
        m_installation_login_field = add_row(_("Installation login:"), 0, &m_installation_login);
        m_installation_password_field =
            add_row(_("Installation password:"), wxTE_PASSWORD, &m_installation_password);
    }
    m_login_field = add_row(_("Login:"), 0, &m_login);
    m_password_field = add_row(_("Password:"), wxTE_PASSWORD, &m_password);
    if (m_first_run)
        m_confirmation_field = add_row(_("Password again:"), wxTE_PASSWORD, &m_confirmation);
    top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* logon = new wxButton(this, wxID_OK, _("Logon"));
    logon->SetDefault();
    buttons->Add(logon, 0, wxRIGHT, 5);
    buttons->AddStretchSpacer(1);
    buttons->Add(new wxButton(this, wxID_HELP, _("Help")), 0, wxRIGHT, 5);
    // Cancel exists only in login mode; together with SetEscapeId and OnCancel, this leaves
    // first-run mode with no way to be dismissed.
    if (!m_first_run) {
        buttons->AddStretchSpacer(1);
        buttons->Add(new wxButton(this, wxID_CANCEL), 0);
    }
    top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

    // The installation's login name is the build's own in nearly every installation; its field
    // shows only once that login was refused.
    if (m_installation_login_field != nullptr) ShowRowOf(m_installation_login_field, false);

    SetSizer(top);
    top->SetSizeHints(this);
    CentreWhenShown(this);
}

// default_login_path may give no path; the words then stand in, so the %s of each message is
// always filled.
wxString LoginDlg::DefaultLoginPlace() {
    const std::optional<std::string> path = default_login_path();
    return path ? wx_from_bytes(*path)
                : _("the file Data/default-login of the installation folder");
}

// Finds the field's index by walking the grid's children in order. Example: in first-run mode, the
// installation login field is child 1 and its label child 0, so both are shown or hidden. A field
// that is not found, or one at index 0 with no label before it, leaves the grid unchanged.
void LoginDlg::ShowRowOf(wxTextCtrl* field, bool show) {
    wxSizer* grid = field->GetContainingSizer();
    const wxSizerItemList& items = grid->GetChildren();
    size_t index = 0;
    for (const wxSizerItem* item : items) {
        if (item->GetWindow() == field) break;
        ++index;
    }
    // The field's label is the item before it.
    if (index == 0 || index >= items.size()) return;
    grid->Show(index - 1, show);
    grid->Show(index, show);
}

// Every value is cleared, so a second Run starts fresh. The installation login is set again only
// in first-run mode; in login mode it has no field.
bool LoginDlg::Run() {
    m_login.clear();
    m_password.clear();
    m_confirmation.clear();
    m_installation_password.clear();
    if (m_first_run) {
        m_login = wxString::FromUTF8(default_admin_login);
        m_installation_login = wxString::FromUTF8(default_admin_login);
    }
    TransferDataToWindow();
    // The first-run set-up starts with the installation's password, the first field shown.
    (m_first_run ? m_installation_password_field : m_login_field)->SetFocus();
    const int code = ShowModal();
    ClearPasswords();
    // EndModal(0) and a wxID_CANCEL end both give false; any other code, such as the 1 of a login,
    // gives true.
    return code != 0 && code != wxID_CANCEL;
}

// ChangeValue sends no text event. The confirmation and installation fields exist only in
// first-run mode, hence the null checks.
void LoginDlg::ClearPasswords() {
    m_password.clear();
    m_confirmation.clear();
    m_installation_password.clear();
    m_password_field->ChangeValue(wxString());
    if (m_confirmation_field != nullptr) m_confirmation_field->ChangeValue(wxString());
    if (m_installation_password_field != nullptr)
        m_installation_password_field->ChangeValue(wxString());
}

bool LoginDlg::PeerTrusted() {
    // A null g_core_client, or one that reports credentials_refused, falls through to the error.
    // The error says the login was not sent and names the control port.
    if (g_core_client != nullptr && !g_core_client->credentials_refused()) return true;
    // TRANSLATORS: %d is the control port number.
    ShowError(wxString::Format(_("The program listening on port %d is not the Pladorn server.\n"
                                 "Your login and password were not sent to it."),
                               static_cast<int>(platform::control_port())));
    return false;
}

void LoginDlg::OnOk(wxCommandEvent&) {
    // A validator that rejects its text keeps the dialog open. Without a core client there is no
    // server to ask.
    if (!TransferDataFromWindow()) return;
    if (g_core_client == nullptr) return;
    const std::string login = bytes_from_wx(m_login);
    if (!m_first_run) {
        const bool ok = g_core_client->auth(login, bytes_from_wx(m_password));
        // The passwords are cleared right after auth and before any message box, so a failed try
        // leaves nothing typed in the members or the fields.
        ClearPasswords();
        if (ok) {
            EndModal(1);
        } else if (g_core_client->connection_lost()) {
            // The message about the lost connection follows; the program ends.
            EndModal(0);
        } else if (PeerTrusted()) {
            prompter().Message(_("Login failed"), _("Error"), wxOK, nullptr);
        }
        return;
    }
    OnOkFirstRun();
}

void LoginDlg::OnOkFirstRun() {
    const FirstRunSetup::Entry entry{bytes_from_wx(m_installation_login),
                                     bytes_from_wx(m_installation_password), bytes_from_wx(m_login),
                                     bytes_from_wx(m_password), bytes_from_wx(m_confirmation)};
    FirstRunSetup::Outcome outcome;
    {
        // A refused login answers after a pause of the server's.
        wxBusyCursor busy;
        // FirstRunSetup carries out the whole exchange with the server and answers one Outcome.
        // The busy cursor lasts only for that call.
        outcome = FirstRunSetup(*g_core_client).Run(entry);
    }
    auto error = [](const wxString& text) { prompter().Message(text, _("Error"), wxOK, nullptr); };
    // The mismatch and empty cases return without EndModal, keeping the fields as typed, so the
    // user corrects one entry and presses Logon again.
    switch (outcome) {
        case FirstRunSetup::Outcome::done:
            ClearPasswords();
            EndModal(1);
            return;
        case FirstRunSetup::Outcome::mismatch:
            error(_("Password and confirmation password must match"));
            return;
        case FirstRunSetup::Outcome::empty_login:
            error(_("You must input administrator login"));
            return;
        case FirstRunSetup::Outcome::empty_password:
            error(_("You must input administrator password"));
            return;
        case FirstRunSetup::Outcome::wrong_installation_login: {
            // Only the installation password is cleared. The login-name row is shown the first
            // time only, and the size hints are worked out again so the dialog grows to fit it.
            m_installation_password.clear();
            m_installation_password_field->ChangeValue(wxString());
            // An installation may have a login name of its own: offer its field too.
            if (!m_installation_login_field->IsShown()) {
                ShowRowOf(m_installation_login_field, true);
                GetSizer()->SetSizeHints(this);
                Layout();
            }
            ShowError(wxString::Format(
                // TRANSLATORS: %s is the path of the file that holds the installation's login.
                _("The installation password was not accepted, and nothing was stored.\n"
                  "Root can read the installation's login name and password, on two lines, "
                  "in %s."),
                DefaultLoginPlace()));
            m_installation_password_field->SetFocus();
            return;
        }
        case FirstRunSetup::Outcome::not_stored:
            ClearPasswords();
            error(_("The administrator login was not set up, and the first run is not over: the "
                    "server did not store all of it.") +
                  "\n" + wx_from_bytes(not_stored_cause()) + "\n" +
                  _("The set-up can be done again with the installation's login."));
            // Ending with 0 leaves the first run unfinished, so the set-up can be repeated.
            EndModal(0);
            return;
        case FirstRunSetup::Outcome::not_genuine:
        case FirstRunSetup::Outcome::failed:
            ClearPasswords();
            // Once the connection is lost, its one message says that a change may have been made.
            if (g_core_client->connection_lost())
                ReportFailedChange(*g_core_client,
                                   wx_from_bytes(failure_message(change_failure::no_answer, {})));
            else if (PeerTrusted())
                error(_("Login failed"));
            // The set-up reports what really happened: the first run is not marked done, and
            // the caller enters the administrator state only when the set-up is done.
            EndModal(0);
            return;
    }
}

void LoginDlg::OnHelp(wxCommandEvent&) {
    ShowHelpSection("Login window");
}

// In first-run mode there is no Cancel button, and a Cancel event that still arrives changes
// nothing.
void LoginDlg::OnCancel(wxCommandEvent&) {
    if (!m_first_run) EndModal(0);
}

void LoginDlg::OnClose(wxCloseEvent& event) {
    if (!m_first_run) {
        EndModal(0);
        return;
    }
    // In first-run mode, the close is vetoed whenever the toolkit allows it. A close that cannot
    // be vetoed is neither vetoed nor ended here.
    if (event.CanVeto()) event.Veto();
}
