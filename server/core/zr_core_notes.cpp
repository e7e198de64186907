// The notes of the state before an administrator's change that waits for the disk, by which the
// main cycle closes, while the change waits, only what that state forbids as it goes on with
// the clock (the cycle charges and evaluates the notes' rules in zr_core_cycle.cpp).

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "server/core/zr_core.h"

std::uint64_t zr_core::note_forbidden_programs() {
    forbidden_note note;
    note.number = ++forbidden_notes_made;
    note.evaluated_user = current_user_id;
    // Every rule: the note is made before the command says what it will touch, and a rule's
    // verdict depends on the rules its links reach.
    for (const auto& [id, r] : rule_map) {
        if (!r) continue;
        auto copy = std::make_unique<rule>(*r);
        // The working fields as well: a charge made outside the rule's windows waits in them
        // and is part of the state, and the stamp decides how the next charge adds to it.
        copy->pending = r->pending;
        copy->charge_stamp = r->charge_stamp;
        copy->needs_evaluation = r->needs_evaluation;
        note.rules.emplace(id, std::move(copy));
    }
    for (auto& [id, r] : note.rules) {
        r->clear_targets();
        r->resolve_subrules(note.rules);
    }
    // The paths that name each program whatever runs there; a path found where a copy ran names
    // it only through its file, which the size and checksum stand for.
    for (const auto& [id, p] : program_map) {
        std::set<std::string> named;
        for (const std::string& path : p.paths)
            if (p.names(path)) named.insert(path);
        note.programs.emplace(
            id, noted_program{p.rule_id, std::move(named), p.size, p.checksum, p.name});
    }
    forbidden_notes.push_back(std::move(note));
    return forbidden_notes.back().number;
}

void zr_core::drop_forbidden_note(std::uint64_t number) {
    std::erase_if(forbidden_notes,
                  [number](const forbidden_note& n) { return n.number == number; });
}

bool zr_core::was_forbidden_before(const forbidden_note& note, const noted_program& before) const {
    // Evaluated for another user, the copies say nothing about the current one until the next
    // pass has evaluated them for that user.
    if (note.evaluated_user != current_user_id) return false;
    auto r = note.rules.find(before.rule_id);
    if (r == note.rules.end() || !r->second) return false;
    auto blocked = r->second->blocked.find(current_user_id);
    return blocked != r->second->blocked.end() && blocked->second;
}

bool zr_core::runs_as_noted(std::int32_t id, const noted_program& before,
                            const process_entry& entry) {
    // At a path that named the program then: its first path, or that of another file it maps.
    if (entry.path_names_programs() && before.paths.count(entry.first_path) != 0) return true;
    for (const platform::MappedFile& other : entry.other_files)
        if (entry.names_programs(other.path) && before.paths.count(other.path) != 0) return true;
    // A process that runs (or maps) the program's file as noted is the program, at whichever
    // path the waiting change lists it.
    if (before.checksum == unknown_checksum) return false;
    bool was = false;
    entry.for_each_file([&](const platform::FileIdentity& file, const std::string&) {
        if (was || saturated_size(file.size) != before.size) return;
        const copy_check check = holds_bytes_of(entry.pid, file, id, before.checksum);
        was = check == copy_check::yes || check == copy_check::held;
    });
    return was;
}
