/*
 * Builds the settings dialog as a notebook of four pages and drives their loading and saving. The
 * constructor creates the pages and loads them. Run loads them again before showing the dialog
 * modally. OK saves every page in order and then ends the dialog. Close, the close box and Cancel
 * reload the pages, discarding edits, before ending. Reset only reloads. End either closes the
 * modal loop or just hides the dialog, so the same object can be run again.
 */
#include "client/editors/settings_window.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/notebook.h>
#include <wx/sizer.h>

#include "client/editors/settings_login_page.h"
#include "client/editors/settings_sound_page.h"
#include "client/editors/settings_startup_page.h"
#include "client/editors/settings_users_page.h"
#include "client/proxy/core_client.h"
#include "client/ui/centring.h"
#include "client/ui/help.h"

// Delegates to the second constructor with the global proxy.
SettingsWindow::SettingsWindow(wxWindow* parent) : SettingsWindow(parent, *g_core_client) {}

SettingsWindow::SettingsWindow(wxWindow* parent, CoreClient& core)
    : wxDialog(parent, wxID_ANY, _("Administrator settings"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "dialog") {
    CreateControls(core);
    // The pages are loaded even for a dialog shown without Run.
    LoadPages();
}

void SettingsWindow::CreateControls(CoreClient& core) {
    auto* box = new wxBoxSizer(wxVERTICAL);
    auto* notebook =
        new wxNotebook(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "notebook");
    box->Add(notebook, 1, wxEXPAND | wxALL, 5);

    m_loginPage = new SettingsLoginPage(notebook, core);
    notebook->AddPage(m_loginPage, _("Login/Password"));
    m_soundPage = new SettingsSoundPage(notebook, core);
    notebook->AddPage(m_soundPage, _("Sound"));
    m_startupPage = new SettingsStartupPage(notebook, core);
    notebook->AddPage(m_startupPage, _("Startup"));
    m_usersPage = new SettingsUsersPage(notebook, core);
    notebook->AddPage(m_usersPage, _("Users"));

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* close = new wxButton(this, wxID_CANCEL, _("Close"));
    buttons->Add(close, 0, wxRIGHT, 5);
    auto* reset = new wxButton(this, wxID_ANY, _("Reset"));
    buttons->Add(reset, 0, wxRIGHT, 5);
    buttons->AddStretchSpacer(1);
    buttons->Add(new wxButton(this, wxID_HELP), 0, wxRIGHT, 5);
    // Stock OK and Help ids; OK is routed to OnOk by the Bind below.
    buttons->Add(new wxButton(this, wxID_OK), 0, wxRIGHT, 0);
    box->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

    SetSizer(box);
    box->SetSizeHints(this);
    CentreWhenShown(this);

    BindHelpSection(this, "Program settings");

    Bind(wxEVT_BUTTON, &SettingsWindow::OnOk, this, wxID_OK);
    Bind(wxEVT_BUTTON, &SettingsWindow::OnCancel, this, wxID_CANCEL);
    // The Reset button has a generated id, so it is bound by that id.
    Bind(wxEVT_BUTTON, &SettingsWindow::OnReset, this, reset->GetId());
    Bind(wxEVT_CLOSE_WINDOW, &SettingsWindow::OnClose, this);
}

int SettingsWindow::Run() {
    LoadPages();
    return ShowModal();
}

void SettingsWindow::LoadPages() {
    m_loginPage->Load();
    m_soundPage->Load();
    m_startupPage->Load();
    m_usersPage->Load();
}

void SettingsWindow::SavePages() {
    // Each page reports its own refusal, so a failure in one does not stop the pages after it.
    m_loginPage->Save();
    m_soundPage->Save();
    m_startupPage->Save();
    m_usersPage->Save();
}

void SettingsWindow::End(int code) {
    // Ending a dialog that is not shown modally would be a toolkit assertion.
    if (IsModal())
        EndModal(code);
    else
        Hide();
}

void SettingsWindow::OnOk(wxCommandEvent&) {
    SavePages();
    End(wxID_OK);
}

void SettingsWindow::OnCancel(wxCommandEvent&) {
    // Reloading before ending leaves the kept dialog holding the server's values, not the
    // abandoned edits.
    LoadPages();
    End(wxID_CANCEL);
}

void SettingsWindow::OnReset(wxCommandEvent&) {
    LoadPages();
}

void SettingsWindow::OnClose(wxCloseEvent& event) {
    // A close that cannot be vetoed must really end the window, so it is destroyed rather than
    // hidden.
    if (!event.CanVeto()) {
        Destroy();
        return;
    }
    LoadPages();
    // Vetoing keeps the dialog alive for the next run; End then closes or hides it.
    event.Veto();
    End(wxID_CANCEL);
}
