#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <vector>

// The nested loops of the toolkit that run now, innermost last, and the ending of them all that
// quitting asks for, or of one dialog's loop and those inside it, which hiding asks for. No
// toolkit here: the order of what to close, and when, is decided here and
// carried out by NestedLoops (client/ui/nested_loops.h).

/// How a nested loop is asked to end.
enum class loop_kind {
    dialog,       ///< a modal dialog of the client or of the toolkit's generic ones
    message_box,  ///< the toolkit's native message box, which runs a loop of its own
    popup_menu,   ///< a pop-up menu waiting for a choice
    help_window,  ///< the help window, which holds the input while a modal dialog is open
};

/// One nested loop in progress: the object that runs it, its kind, whether the ending under way
/// is to end it and whether it has asked it to end already.
struct loop_entry {
    const void* object = nullptr;
    loop_kind kind = loop_kind::dialog;
    bool to_end = false;
    bool asked = false;
};

/// The loops in progress. Each loop is asked once, innermost first; the next one only after the
/// one asked has returned, because an outer loop cannot return while an inner one runs, and
/// tearing windows down under a loop that is still on the stack makes it return into freed
/// objects.
class loop_stack {
  public:
    /// A loop started (it is the innermost now).
    void enter(const void* object, loop_kind kind);
    /// The innermost loop of `object` returned; an unknown object is ignored.
    void leave(const void* object);

    std::size_t size() const { return m_entries.size(); }
    const std::vector<loop_entry>& entries() const { return m_entries; }
    /// The innermost loop of any of these kinds, or nullptr.
    const loop_entry* innermost(std::initializer_list<loop_kind> kinds) const;

    /// Starts ending every loop; stays on until stop_ending.
    void begin_ending();
    /// Starts ending the outermost loop of any of `objects` and every loop inside it; the loops
    /// outside it go on. With none of them running a loop, the ending has nothing to wait for.
    /// An ending under way is joined: what it was to end still ends.
    void begin_ending_from(std::initializer_list<const void*> objects);
    /// Forgets the ending; the loops go on.
    void stop_ending();
    bool ending() const { return m_ending; }

    /// While ending: the innermost loop when it is to end and has not been asked yet (it is
    /// marked asked, so it is never returned twice); nothing when it was asked and has not
    /// returned yet, when it is outside the ending, when no loop runs, or when no ending is under
    /// way.
    std::optional<loop_entry> next_to_ask();
    /// True when an ending is under way and every loop it was to end has returned.
    bool all_returned() const;

  private:
    // Marks the loops from `first` inward to be ended.
    void mark_from(std::vector<loop_entry>::iterator first);

    std::vector<loop_entry> m_entries;
    bool m_ending = false;
};
