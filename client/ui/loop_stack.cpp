#include "client/ui/loop_stack.h"

#include <algorithm>

void loop_stack::enter(const void* object, loop_kind kind) {
    m_entries.push_back(loop_entry{object, kind, false});
}

void loop_stack::leave(const void* object) {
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

std::optional<loop_entry> loop_stack::next_to_ask() {
    if (!m_ending || m_entries.empty() || m_entries.back().asked) return std::nullopt;
    m_entries.back().asked = true;
    return m_entries.back();
}
