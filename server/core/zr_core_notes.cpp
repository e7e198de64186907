// The notes of what was forbidden before an administrator's change that waits for the disk,
// by which the main cycle closes, while the change waits, only what that state forbids.

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "server/core/zr_core.h"

namespace {

// A program record keeps its size in 32 bits, saturated; compare the same way.
std::uint32_t saturated_size(std::uint64_t size) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::uint64_t zr_core::note_forbidden_programs() {
    forbidden_note note;
    note.number = ++forbidden_notes_made;
    note.user_id = current_user_id;
    for (const auto& [id, p] : program_map) {
        if (!is_forbidden(p)) continue;
        note.programs.emplace(
            id, forbidden_program{{p.paths.begin(), p.paths.end()}, p.size, p.checksum});
    }
    forbidden_notes.push_back(std::move(note));
    return forbidden_notes.back().number;
}

void zr_core::drop_forbidden_note(std::uint64_t number) {
    std::erase_if(forbidden_notes,
                  [number](const forbidden_note& n) { return n.number == number; });
}

bool zr_core::was_forbidden_before(const forbidden_note& note, std::int32_t id,
                                   const process_entry& entry) {
    if (note.user_id != current_user_id) return false;
    auto noted = note.programs.find(id);
    if (noted == note.programs.end()) return false;
    const forbidden_program& before = noted->second;
    if (before.paths.count(entry.path()) != 0) return true;
    // A process that runs the program's file as noted is the program, at whichever path the
    // waiting change lists it.
    if (before.checksum == unknown_checksum || !entry.file ||
        saturated_size(entry.file->size) != before.size)
        return false;
    const std::optional<std::uint32_t> crc = processes.file_crc(entry, *services().processes);
    return crc && *crc == before.checksum;
}
