#pragma once

#include <functional>
#include <initializer_list>

#include <wx/modalhook.h>

#include "client/ui/loop_stack.h"

class wxDialog;
class wxMenu;

/// The client's one registry of the nested loops of the toolkit that run now: modal dialogs
/// (the client's and the toolkit's generic ones), the toolkit's native message boxes, pop-up
/// menus and the help window shown over a modal dialog, which then takes the input with a loop
/// of its own until it is closed. Quitting asks them to end, innermost first, each once, and
/// finishes only after every one of them has returned: a window destroyed under a loop still on
/// the stack would be returned into. A loop that never returns holds the ending up; the program
/// then ends the process by other means (a further signal, or a deadline).
/// GUI thread only.
class NestedLoops final : public wxModalDialogHook {
  public:
    /// The registry; made (and hooked into the toolkit's modal dialogs) on the first call.
    static NestedLoops& Get();

    /// The innermost modal dialog or message box, or nullptr.
    wxDialog* InnermostDialog() const;

    /// Ends every loop, innermost first, then calls `done` once, from the toolkit's event
    /// processing after the last loop has returned; with no loop running, calls it at once.
    /// While a loop refuses to return, `done` is not called.
    /// A second call while an ending is under way replaces `done`.
    void EndAll(std::function<void()> done);
    /// Ends the loop of the outermost of `objects` that runs one (a modal dialog) and every loop
    /// inside it, innermost first, then calls `done` as EndAll does; the loops outside it go on.
    /// A dialog hidden while a loop runs inside it would never return from its own: only the
    /// innermost loop can be ended. With none of `objects` running a loop, and no ending under
    /// way, calls `done` at once. A call while an ending is under way joins it and replaces
    /// `done`.
    void EndLoopsFrom(std::initializer_list<const void*> objects, std::function<void()> done);
    /// Forgets an ending under way (its `done` is not called); the loops go on.
    void CancelEnding();

    /// A loop other than a modal dialog's, from the call that runs it until it returned
    /// (LoopGuard does both). The object is a wxMenu for a pop-up menu, the help controller for
    /// the help window.
    void EnterLoop(const void* object, loop_kind kind);
    void LeaveLoop(const void* object);

  protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

  private:
    NestedLoops();
    // Runs the next step of an ending from the event processing, after the code that entered or
    // left a loop has returned to it.
    void PostStep();
    void Step();
    // Asks one loop to end, once: never again if the request did not take.
    void Ask(const loop_entry& entry);

    loop_stack m_loops;
    std::function<void()> m_done;
    bool m_step_posted = false;
};

/// Registers a loop for the time of the call that runs it: construct it right before the call.
class LoopGuard {
  public:
    LoopGuard(const void* object, loop_kind kind);
    ~LoopGuard();
    LoopGuard(const LoopGuard&) = delete;
    LoopGuard& operator=(const LoopGuard&) = delete;

  private:
    const void* m_object;
};

/// A pop-up menu for the time of its PopupMenu call.
class PopupMenuGuard : public LoopGuard {
  public:
    explicit PopupMenuGuard(wxMenu* menu) : LoopGuard(menu, loop_kind::popup_menu) {}
};

/// Ends a dialog that runs modally now, answering Cancel: EndModal for a dialog of the toolkit's
/// own loop, and a Cancel response for a native message box, whose loop EndModal cannot end
/// (and asserts on). Does nothing for a null dialog or one that runs no loop. True when a
/// request was made.
bool EndRunningModal(wxDialog* dialog);

/// Closes a pop-up menu shown now, as the Escape key would; true when a request was made.
bool ClosePopupMenu(wxMenu* menu);
