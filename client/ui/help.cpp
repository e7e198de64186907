#include "client/ui/help.h"

#include <wx/accel.h>
#include <wx/bookctrl.h>
#include <wx/html/helpfrm.h>
#include <wx/window.h>

#include "client/ui/nested_loops.h"

wxHtmlHelpController* g_help_controller = nullptr;

namespace {

// Until a notebook is on the screen it sizes none of its pages: they and their lists keep the
// tiny sizes they were made with, which the first allocation on the screen would then get.
void LayOutPages(wxWindow* window) {
    // A checked cast of the language: the toolkit's macro casts before it checks.
    if (auto* book = dynamic_cast<wxBookCtrlBase*>(window)) {
        const wxSize size = book->GetClientSize();
        for (std::size_t i = 0; i < book->GetPageCount(); ++i) book->GetPage(i)->SetSize(size);
    }
    for (wxWindow* child : window->GetChildren()) LayOutPages(child);
}

// Gives a window that was never shown the layout it will have when shown.
void LayOutBeforeFirstShow(wxWindow* window) {
    // The size event that the first show would send, sent now: the sizers lay out from the top.
    window->SendSizeEvent();
    LayOutPages(window);
}

// A new window that the toolkit shows before the window manager has told it the size of the
// frame around it is given a stand-in size of a pixel or two for a moment (a new help window
// after one was just closed meets this about once in twenty). Laid out at that size its toolbar
// would get less room than it can be drawn in, with a warning each time; the window keeps its
// layout until its real size, no smaller than its minimum, follows.
void IgnoreSizesBelowTheMinimum(wxWindow* window) {
    window->Bind(wxEVT_SIZE, [window](wxSizeEvent& event) {
        const wxSize min = window->GetMinSize();
        if (event.GetSize().x < min.x || event.GetSize().y < min.y) return;
        event.Skip();
    });
}

}  // namespace

wxHtmlHelpFrame* HelpController::CreateHelpFrame(wxHtmlHelpData* data) {
    wxHtmlHelpFrame* frame = wxHtmlHelpController::CreateHelpFrame(data);
    LayOutBeforeFirstShow(frame);
    // Room for the toolbar, the contents and a page; the window opens much larger.
    frame->SetMinSize(frame->FromDIP(wxSize(320, 240)));
    IgnoreSizesBelowTheMinimum(frame);
    return frame;
}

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
