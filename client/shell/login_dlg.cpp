#include "client/shell/login_dlg.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valgen.h>

#include "client/proxy/core_client.h"
#include "client/ui/bold_label.h"
#include "client/ui/help.h"
#include "client/ui/prompter.h"
#include "client/ui/text_conv.h"
#include "platform/socket.h"

#ifndef PLADORN_DEFAULT_ADMIN_LOGIN
#define PLADORN_DEFAULT_ADMIN_LOGIN "admin"
#endif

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

    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    auto add_row = [&](const wxString& label, long style, wxString* value) {
        grid->Add(new BoldLabel(this, label), 0, wxALIGN_CENTER_VERTICAL);
        auto* field = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                     wxDefaultSize, style, wxGenericValidator(value));
        grid->Add(field, 0, wxEXPAND);
        return field;
    };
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
    if (!m_first_run) {
        buttons->AddStretchSpacer(1);
        buttons->Add(new wxButton(this, wxID_CANCEL), 0);
    }
    top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

    SetSizer(top);
    top->SetSizeHints(this);
    Centre(wxBOTH);
}

bool LoginDlg::Run() {
    m_login.clear();
    m_password.clear();
    m_confirmation.clear();
    if (m_first_run) m_login = wxString::FromUTF8(PLADORN_DEFAULT_ADMIN_LOGIN);
    TransferDataToWindow();
    m_login_field->SetFocus();
    const int code = ShowModal();
    ClearPasswords();
    return code != 0 && code != wxID_CANCEL;
}

void LoginDlg::ClearPasswords() {
    m_password.clear();
    m_confirmation.clear();
    m_password_field->ChangeValue(wxString());
    if (m_confirmation_field != nullptr) m_confirmation_field->ChangeValue(wxString());
}

bool LoginDlg::PeerTrusted() {
    if (g_core_client != nullptr && !g_core_client->credentials_refused()) return true;
    // TRANSLATORS: %d is the control port number.
    ShowError(wxString::Format(_("The program listening on port %d is not the Pladorn server.\n"
                                 "Your login and password were not sent to it."),
                               static_cast<int>(platform::control_port())));
    return false;
}

void LoginDlg::OnOk(wxCommandEvent&) {
    if (!TransferDataFromWindow()) return;
    if (g_core_client == nullptr) return;
    const std::string login = bytes_from_wx(m_login);
    if (!m_first_run) {
        const bool ok = g_core_client->auth(login, bytes_from_wx(m_password));
        ClearPasswords();
        if (ok) {
            EndModal(1);
        } else if (PeerTrusted()) {
            prompter().Message(_("Login failed"), _("Error"), wxOK, nullptr);
        }
        return;
    }
    if (m_password != m_confirmation) {
        prompter().Message(_("Password and confirmation password must match"), _("Error"), wxOK,
                           nullptr);
        return;
    }
    if (m_login.empty()) {
        prompter().Message(_("You must input administrator login"), _("Error"), wxOK, nullptr);
        return;
    }
    const std::string password = bytes_from_wx(m_password);
    ClearPasswords();
    g_core_client->set_property("user.username", login);
    g_core_client->set_property("user.password", password);
    const bool ok = g_core_client->auth(login, password);
    if (!ok) {
        if (PeerTrusted()) prompter().Message(_("Login failed"), _("Error"), wxOK, nullptr);
    }
    // The set-up reports what really happened: the caller enters the administrator state and
    // marks the first run done only when the login worked.
    EndModal(ok ? 1 : 0);
}

void LoginDlg::OnHelp(wxCommandEvent&) {
    ShowHelpSection("Login window");
}

void LoginDlg::OnCancel(wxCommandEvent&) {
    if (!m_first_run) EndModal(0);
}

void LoginDlg::OnClose(wxCloseEvent& event) {
    if (!m_first_run) {
        EndModal(0);
        return;
    }
    if (event.CanVeto()) event.Veto();
}
