#include "client/ui/help.h"

#include <wx/accel.h>
#include <wx/html/helpctrl.h>
#include <wx/window.h>

wxHtmlHelpController* g_help_controller = nullptr;

void ShowHelpSection(const wxString& section) {
    if (g_help_controller != nullptr) g_help_controller->DisplaySection(section);
}

void ShowHelpContents() {
    if (g_help_controller != nullptr) g_help_controller->DisplayContents();
}

void BindHelpSection(wxWindow* window, const wxString& section) {
    wxAcceleratorEntry help_key(wxACCEL_NORMAL, WXK_F1, wxID_HELP);
    window->SetAcceleratorTable(wxAcceleratorTable(1, &help_key));
    const auto show = [section](wxCommandEvent&) { ShowHelpSection(section); };
    window->Bind(wxEVT_BUTTON, show, wxID_HELP);
    window->Bind(wxEVT_MENU, show, wxID_HELP);
}
