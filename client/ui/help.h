#pragma once

#include <wx/html/helpctrl.h>
#include <wx/string.h>

class wxWindow;

/// The toolkit's help controller with one change: its window is laid out whole before it is
/// first shown, and never at a size below its minimum. The toolkit shows a new help window with
/// its toolbar, its navigation pages and their lists still at their first tiny sizes, and may
/// size a window it is showing to a pixel or two for a moment; the native toolkit, given widgets
/// smaller than they can be drawn, writes criticals and warnings for each on standard error.
class HelpController final : public wxHtmlHelpController {
  public:
    explicit HelpController(int style = wxHF_DEFAULT_STYLE) : wxHtmlHelpController(style) {}

  protected:
    wxHtmlHelpFrame* CreateHelpFrame(wxHtmlHelpData* data) override;
};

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
