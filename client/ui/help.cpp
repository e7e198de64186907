#include "client/ui/help.h"

#include <wx/accel.h>
#include <wx/html/helpctrl.h>
#include <wx/html/helpfrm.h>
#include <wx/window.h>

#include "client/ui/nested_loops.h"

wxHtmlHelpController* g_help_controller = nullptr;

// Shown over a modal dialog, the help window takes the input with a loop of its own that lasts
// until it is closed; the quit path must know it.
void ShowHelpSection(const wxString& section) {
    if (g_help_controller == nullptr) return;
    LoopGuard guard(g_help_controller, loop_kind::help_window);
    g_help_controller->DisplaySection(section);
}

void ShowHelpContents() {
    if (g_help_controller == nullptr) return;
    LoopGuard guard(g_help_controller, loop_kind::help_window);
    g_help_controller->DisplayContents();
}

bool EndHelpWindowLoop() {
#ifdef __WXGTK__
    if (g_help_controller == nullptr) return false;
    wxHtmlHelpFrame* frame = g_help_controller->GetFrame();
    if (frame == nullptr || !frame->IsGrabbed()) return false;
    frame->RemoveGrab();
    return true;
#else
    return false;
#endif
}

void BindHelpSection(wxWindow* window, const wxString& section) {
    wxAcceleratorEntry help_key(wxACCEL_NORMAL, WXK_F1, wxID_HELP);
    window->SetAcceleratorTable(wxAcceleratorTable(1, &help_key));
    const auto show = [section](wxCommandEvent&) { ShowHelpSection(section); };
    window->Bind(wxEVT_BUTTON, show, wxID_HELP);
    window->Bind(wxEVT_MENU, show, wxID_HELP);
}
