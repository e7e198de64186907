#pragma once

#include <wx/string.h>

class wxHelpControllerBase;

/// The client's help book, set by the main window when it opens the book (null before that and
/// in tests). Dialogs open their section by name through `DisplayHelpSection`.
extern wxHelpControllerBase* g_help_controller;

/// Opens a section of the help book by name; nothing when there is no help book.
void DisplayHelpSection(const wxString& section);
