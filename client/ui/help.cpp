#include "client/ui/help.h"

#include <wx/html/helpctrl.h>

wxHtmlHelpController* g_help_controller = nullptr;

void ShowHelpSection(const wxString& section) {
    if (g_help_controller) g_help_controller->DisplaySection(section);
}
