/*
 * One checkbox, bound by wxGenericValidator to m_loadMinimized, edits whether the client starts
 * minimized. Load sets both flags from the server and shows the box. Save reads the box and sends
 * only when it differs from m_storedMinimized. That flag moves only after the server stored the
 * value, so a refused change is sent again at the next save.
 */
#include "client/editors/settings_startup_page.h"

#include <wx/checkbox.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/valgen.h>

#include "client/editors/settings_model.h"
#include "client/ui/prompter.h"
#include "client/ui/text_conv.h"

SettingsStartupPage::SettingsStartupPage(wxWindow* parent, CoreClient& core)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
              "panel"),
      m_core(core) {
    CreateControls();
}

void SettingsStartupPage::CreateControls() {
    auto* box = new wxBoxSizer(wxVERTICAL);
    m_checkBox = new wxCheckBox(this, wxID_ANY, _("Load minimized"), wxDefaultPosition,
                                wxDefaultSize, 0, wxGenericValidator(&m_loadMinimized), "check");
    box->Add(m_checkBox, 0, wxEXPAND | wxALL, 5);
    SetSizer(box);
    box->SetSizeHints(this);
}

void SettingsStartupPage::Load() {
    m_loadMinimized = LoadMinimized(m_core);
    // Records the server's value, so an unchanged box sends nothing at Save.
    m_storedMinimized = m_loadMinimized;
    TransferDataToWindow();
}

void SettingsStartupPage::Save() {
    TransferDataFromWindow();
    if (m_loadMinimized == m_storedMinimized) return;
    if (const std::optional<failed_change> failed = SaveLoadMinimized(m_core, m_loadMinimized))
        ReportFailedChange(m_core, wx_from_bytes(failed->message), this);
    else
        m_storedMinimized = m_loadMinimized;
}
