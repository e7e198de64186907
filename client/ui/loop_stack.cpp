/*
 * Keeps the running nested loops in a vector, innermost at the back, and steers an ending through
 * flags on each entry. begin_ending or begin_ending_from sets m_ending and marks entries to_end.
 * next_to_ask hands out the innermost marked entry once. leave removes entries as their loops
 * return, and all_returned reports when no marked entry is left. stop_ending clears the flag and
 * every mark.
 */
#include "client/ui/loop_stack.h"

#include <algorithm>

void loop_stack::enter(const void* object, loop_kind kind) {
    // A loop that starts while loops are being ended runs inside one of them: it ends too.
    m_entries.push_back(loop_entry{object, kind, m_ending, false});
}

void loop_stack::leave(const void* object) {
    // Searched from the back, so an object with several loops on the stack loses its innermost
    // one. std::next(it).base() turns the reverse iterator into the forward iterator of that same
    // element.
    const auto it = std::find_if(m_entries.rbegin(), m_entries.rend(),
                                 [object](const loop_entry& e) { return e.object == object; });
    if (it != m_entries.rend()) m_entries.erase(std::next(it).base());
}

const loop_entry* loop_stack::innermost(std::initializer_list<loop_kind> kinds) const {
    const auto it =
        std::find_if(m_entries.rbegin(), m_entries.rend(), [kinds](const loop_entry& e) {
            return std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end();
        });
    return it != m_entries.rend() ? &*it : nullptr;
}

void loop_stack::begin_ending() {
    m_ending = true;
    mark_from(m_entries.begin());
}

void loop_stack::begin_ending_from(std::initializer_list<const void*> objects) {
    m_ending = true;
    // The first match from the outside: with entries A, B, C and objects {B, C}, B and C are
    // marked. No match gives end(), so nothing new is marked and earlier marks stay.
    const auto first = std::find_if(m_entries.begin(), m_entries.end(), [objects](const auto& e) {
        return std::find(objects.begin(), objects.end(), e.object) != objects.end();
    });
    mark_from(first);
}

void loop_stack::mark_from(std::vector<loop_entry>::iterator first) {
    for (auto it = first; it != m_entries.end(); ++it) it->to_end = true;
}

void loop_stack::stop_ending() {
    m_ending = false;
    for (loop_entry& e : m_entries) e.to_end = false;
}

std::optional<loop_entry> loop_stack::next_to_ask() {
    if (!m_ending || m_entries.empty()) return std::nullopt;
    loop_entry& innermost = m_entries.back();
    // An asked entry that is still innermost has not returned yet, and asking it again is what
    // this prevents.
    if (!innermost.to_end || innermost.asked) return std::nullopt;
    innermost.asked = true;
    return innermost;
}

bool loop_stack::all_returned() const {
    return m_ending && std::none_of(m_entries.begin(), m_entries.end(),
                                    [](const loop_entry& e) { return e.to_end; });
}
