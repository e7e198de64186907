#include "client/ui/help.h"

#include <wx/html/helpctrl.h>

wxHtmlHelpController* g_help_controller = nullptr;

void ShowHelpSection(const wxString& section) {
    if (g_help_controller != nullptr) g_help_controller->DisplaySection(section);
}

void ShowHelpContents() {
    if (g_help_controller != nullptr) g_help_controller->DisplayContents();
}
