#pragma once

#include <wx/string.h>

class wxHtmlHelpController;
class wxWindow;

// The client's one help controller on its help book "pladorn", made by the main window and kept
// for the whole run. Null until then (and in tests): the helpers below then do nothing.
extern wxHtmlHelpController* g_help_controller;

/// Shows the section of the help book with this title (not translated).
void ShowHelpSection(const wxString& section);
/// Shows the help book's contents.
void ShowHelpContents();
/// Ends the loop of a help window that holds the input over a modal dialog; true when one was
/// ended.
bool EndHelpWindowLoop();
/// Makes the window's Help button (wxID_HELP) and the F1 key show the section with this title.
void BindHelpSection(wxWindow* window, const wxString& section);
