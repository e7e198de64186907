#pragma once

#include <wx/string.h>

class wxHtmlHelpController;

/// The help controller that the main window creates on the client's help book; nullptr until
/// then (and in tests).
extern wxHtmlHelpController* g_help_controller;

/// Shows a section of the help book by name, when there is a help controller; its answer is not
/// looked at.
void ShowHelpSection(const wxString& section);
