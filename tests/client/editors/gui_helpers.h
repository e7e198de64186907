// Small helpers of the editors' window tests: finding controls, pressing buttons, letting queued
// events run and saving the screen.
#pragma once

#include <functional>
#include <string>

#include <memory>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/window.h>

// The first window below `root` (depth first, dialogs and frames left out) that `match`
// accepts, or nullptr.
inline wxWindow* FindDescendant(wxWindow* root, const std::function<bool(wxWindow*)>& match) {
    for (wxWindow* child : root->GetChildren()) {
        if (child->IsTopLevel()) continue;
        if (match(child)) return child;
        if (wxWindow* found = FindDescendant(child, match)) return found;
    }
    return nullptr;
}

// A button by its label, or a picture button by its tooltip.
inline wxWindow* FindButton(wxWindow* root, const wxString& text) {
    return FindDescendant(root, [&](wxWindow* w) {
        if (!dynamic_cast<wxAnyButton*>(w)) return false;
        return w->GetLabel() == text || (w->GetToolTip() && w->GetToolTipText() == text);
    });
}

// Sends the click of a button as the toolkit would.
inline void Click(wxWindow* button) {
    ASSERT_NE(button, nullptr);
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
}

// Runs the queued events (and what they queue in turn).
inline void RunQueued() {
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
    }
}

// Saves the whole screen of the test's X server as `name` in the working folder.
inline void SaveScreen(const std::string& name) {
    for (int i = 0; i < 20; ++i) {
        RunQueued();
        wxMilliSleep(20);
    }
    wxExecute("import -window root " + name, wxEXEC_SYNC);
}

// Runs `action` on `dialog` once its modal loop runs (polled by a timer, which fires inside the
// loop). The action must end the loop.
inline void WhenModal(wxDialog* dialog, std::function<void()> action) {
    auto* timer = new wxTimer();
    timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
        if (!dialog->IsModal()) return;
        timer->Stop();
        action();
        wxTheApp->CallAfter([timer] { delete timer; });
    });
    timer->Start(20);
}
