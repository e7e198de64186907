// The process scan (copies, starts, stops, history) and the closing of forbidden programs.

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/core/log.h"
#include "server/core/zr_core.h"

namespace {

// A program record keeps its size in 32 bits, saturated; compare the same way.
std::uint32_t saturated_size(std::uint64_t size) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

bool lists_path(const program& p, const std::string& path) {
    return std::find(p.paths.begin(), p.paths.end(), path) != p.paths.end();
}

}  // namespace

bool zr_core::is_copy_of(process_entry& entry, const program& p) {
    // An unknown identity on either side never matches: a file that cannot be read says
    // nothing about which program it is.
    if (!p.has_identity() || !entry.size) return false;
    if (saturated_size(*entry.size) != p.size) return false;
    if (lists_path(p, entry.path)) return false;
    const std::optional<std::uint32_t> crc = processes.file_crc(entry);
    return crc && *crc != unknown_checksum && *crc == p.checksum;
}

void zr_core::adopt_copies(process_entry& entry) {
    for (auto& [id, p] : program_map) {
        if (!is_copy_of(entry, p)) continue;
        g_log.line("Found copy of " + p.name + " at " + entry.path);
        p.add_path(entry.path);
        // A copy of the very file of a program that was forbidden before a waiting change is
        // that program, whatever the change does.
        if (forbidden_before_change) {
            auto noted = forbidden_before_change->programs.find(id);
            if (noted != forbidden_before_change->programs.end() && noted->second.size == p.size &&
                noted->second.checksum == p.checksum)
                noted->second.paths.insert(entry.path);
        }
    }
}

void zr_core::scan_processes() {
    processes.refresh(*services().processes);

    // Copies of controlled programs among the paths that started since the previous pass. After
    // a change to the programs, among every running path: a copy whose path the change dropped
    // (a program saved with its first path only, a change undone) runs on, and must be the
    // program's again before the program's stop is looked for below.
    std::map<std::string, process_entry>& running = processes.running_entries();
    if (look_at_every_process) {
        look_at_every_process = false;
        // Only a process whose file has the size of a program's can be a copy of it, so most
        // processes are passed over after one look-up.
        std::vector<std::uint32_t> sizes;
        for (const auto& [id, p] : program_map)
            if (p.has_identity()) sizes.push_back(p.size);
        std::sort(sizes.begin(), sizes.end());
        for (auto& [path, entry] : running) {
            if (entry.size &&
                std::binary_search(sizes.begin(), sizes.end(), saturated_size(*entry.size)))
                adopt_copies(entry);
        }
    } else {
        for (const process_entry& started : processes.entries()) {
            auto entry = running.find(started.path);
            if (entry != running.end()) adopt_copies(entry->second);
        }
    }

    const boost::posix_time::ptime t = now();
    for (auto& [id, p] : program_map) {
        auto run = running_programs.find(id);
        if (run != running_programs.end()) {
            const bool still =
                std::any_of(p.paths.begin(), p.paths.end(),
                            [this](const auto& path) { return processes.is_running(path); });
            if (still) continue;
            run_history.add(p.name, run->second, t, current_user_id);
            running_programs.erase(run);
            set_property("history updated", "y");
            g_log.timed_line("Program " + p.name + " closed");
            if (close_requested) {
                message_pending = true;
                close_requested = false;
            }
        } else {
            for (const std::string& path : p.paths) {
                if (!processes.is_running(path)) continue;
                running_programs[id] = t;
                g_log.timed_line("Program " + p.name + " runned");
                break;
            }
        }
    }
}

bool zr_core::is_forbidden(const program& p) const {
    auto found = rule_map.find(p.rule_id);
    if (found == rule_map.end() || !found->second) return false;
    const auto& blocked = found->second->blocked;
    auto entry = blocked.find(current_user_id);
    return entry != blocked.end() && entry->second;
}

void zr_core::note_forbidden_programs() {
    forbidden_note note;
    note.user_id = current_user_id;
    for (const auto& [id, p] : program_map) {
        if (!is_forbidden(p)) continue;
        note.programs.emplace(
            id, forbidden_program{{p.paths.begin(), p.paths.end()}, p.size, p.checksum});
    }
    forbidden_before_change = std::move(note);
}

void zr_core::close_forbidden_programs(bool change_waiting) {
    if (!change_waiting) forbidden_before_change.reset();
    // While a change waits, a program is closed only where it was forbidden before the change.
    auto forbidden_before = [this](std::int32_t id, const std::string& path) {
        if (!forbidden_before_change || forbidden_before_change->user_id != current_user_id)
            return false;
        auto noted = forbidden_before_change->programs.find(id);
        return noted != forbidden_before_change->programs.end() &&
               noted->second.paths.count(path) != 0;
    };
    using path_key = std::pair<std::int32_t, std::string>;
    std::set<path_key> still_closing;
    std::set<path_key> held_back;
    for (const auto& [id, p] : program_map) {
        if (!is_forbidden(p)) continue;
        for (const std::string& path : p.paths) {
            if (!processes.is_running(path)) continue;
            const auto key = std::make_pair(id, path);
            if (change_waiting && !forbidden_before(id, path)) {
                held_back.insert(key);
                continue;
            }
            close_requested = true;
            auto [state, first] = closing_paths.try_emplace(key, closing_state{p.name, false});
            // One line when closing of a path starts, not one per pass while it resists.
            if (first) g_log.timed_line("Trying close program " + p.name + "...");
            still_closing.insert(key);
            if (processes.close(path, *services().processes) == close_step::terminate_failed &&
                !state->second.failure_logged) {
                g_log.timed_line("Could not end program " + p.name + " at " + path +
                                 "; trying again");
                state->second.failure_logged = true;
            }
        }
    }
    // Paths that no longer need closing: their process is gone or the program is allowed. One
    // that only waits for a change to be kept is still being closed.
    for (auto it = closing_paths.begin(); it != closing_paths.end();) {
        if (still_closing.count(it->first) != 0 || held_back.count(it->first) != 0) {
            ++it;
            continue;
        }
        const bool gone = !processes.is_running(it->first.second);
        g_log.timed_line("Trying close program " + it->second.name +
                         (gone ? "... done" : "... cancelled"));
        it = closing_paths.erase(it);
    }
}
