#include "client/ui/help.h"

#include <wx/helpbase.h>

wxHelpControllerBase* g_help_controller = nullptr;

void DisplayHelpSection(const wxString& section) {
    if (g_help_controller) g_help_controller->DisplaySection(section);
}
