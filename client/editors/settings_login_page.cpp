/*
 * Builds the settings dialog's login page and carries its edits to the server. The three text
 * fields are bound by generic validators to member strings. Load fills them from a LoginSettings
 * model, and Save transfers them back and asks the model to send only what changed. Typing in any
 * field sets a modified flag, and Save does nothing without it. After each send attempt the
 * password strings and fields are emptied, and the outcome decides whether the typed name becomes
 * the one later saves compare against.
 */
#include "client/editors/settings_login_page.h"

#include <optional>
#include <string>

#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valgen.h>

#include "client/ui/bold_label.h"
#include "client/ui/prompter.h"
#include "client/ui/text_conv.h"

SettingsLoginPage::SettingsLoginPage(wxWindow* parent, CoreClient& core)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
              "panel"),
      m_core(core),
      m_model(core) {
    CreateControls();
}

void SettingsLoginPage::CreateControls() {
    auto* box = new wxBoxSizer(wxVERTICAL);
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    box->Add(grid, 0, wxEXPAND | wxALL, 5);

    // Adds one label and field pair to the two-column grid. It returns the field so that the
    // password fields can be emptied directly after a save.
    auto row = [&](const wxString& label, wxString* value, long style) {
        grid->Add(new BoldLabel(this, label), 0, wxEXPAND | wxALIGN_CENTER_VERTICAL);
        auto* field = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                     style, wxGenericValidator(value), "text");
        grid->Add(field, 0, wxEXPAND);
        return field;
    };
    row(_("Login:"), &m_login, 0);
    m_passwordField = row(_("Password:"), &m_password, wxTE_PASSWORD);
    m_passwordAgainField = row(_("Password again:"), &m_passwordAgain, wxTE_PASSWORD);

    SetSizer(box);
    box->SetSizeHints(this);

    // Any text event from the page's fields marks the page as changed.
    Bind(wxEVT_TEXT, &SettingsLoginPage::OnTextChanged, this);
}

void SettingsLoginPage::OnTextChanged(wxCommandEvent&) {
    m_modified = true;
}

void SettingsLoginPage::Load() {
    // The name as loaded is kept apart from m_login, so Save can tell whether the administrator
    // changed it.
    m_loadedLogin = wx_from_bytes(m_model.Load());
    m_login = m_loadedLogin;
    m_password.clear();
    m_passwordAgain.clear();
    TransferDataToWindow();
}

void SettingsLoginPage::Save() {
    if (!m_modified) return;
    m_modified = false;
    if (!TransferDataFromWindow()) return;
    // Only what the administrator typed is sent: a name sent again unchanged would, when the
    // server cannot store it, be reported as a new login that was not stored.
    if (m_login == m_loadedLogin && m_password.empty() && m_passwordAgain.empty()) return;
    // No value means the name is unchanged. For example, a new password typed twice under the
    // loaded name sends only the password.
    const std::optional<std::string> login =
        m_login == m_loadedLogin ? std::nullopt : std::optional(bytes_from_wx(m_login));
    const LoginSettings::Outcome outcome =
        m_model.Save(login, bytes_from_wx(m_password), bytes_from_wx(m_passwordAgain));
    // A password must not stay in memory or on the screen once the dialog has used it.
    m_password.clear();
    m_passwordAgain.clear();
    m_passwordField->ChangeValue(wxString());
    m_passwordAgainField->ChangeValue(wxString());
    switch (outcome) {
        case LoginSettings::Outcome::sent:
            // The sent name becomes the loaded one, so a later save with empty password fields
            // sends nothing.
            m_loadedLogin = m_login;
            break;
        case LoginSettings::Outcome::mismatch:
            prompter().Message(_("Password and confirmation password must match"), _("Error"), wxOK,
                               nullptr);
            break;
        case LoginSettings::Outcome::not_genuine:
            ShowError(
                _("The program that answers on the server's port is not the Pladorn "
                  "server.\nThe login name and password were not sent."));
            break;
        case LoginSettings::Outcome::refused:
            ReportFailedChange(m_core, wx_from_bytes(m_model.failure().message));
            break;
        case LoginSettings::Outcome::password_refused:
            // As with sent, the typed name becomes the loaded one and is not resent.
            m_loadedLogin = m_login;
            ReportFailedChange(m_core, wx_from_bytes(m_model.failure().message));
            break;
    }
}
