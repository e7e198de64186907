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

bool zr_core::is_copy_of(const process_entry& entry, const program& p) {
    // An unknown identity on either side never matches: a file that cannot be read says
    // nothing about which program it is. A process at one of the program's paths is the
    // program's already.
    if (!p.has_identity() || !entry.file) return false;
    if (saturated_size(entry.file->size) != p.size) return false;
    if (lists_path(p, entry.path())) return false;
    const std::optional<std::uint32_t> crc = processes.file_crc(entry, *services().processes);
    return crc && *crc != unknown_checksum && *crc == p.checksum;
}

void zr_core::adopt_copies(process_entry& entry) {
    for (auto& [id, p] : program_map) {
        if (!is_copy_of(entry, p)) continue;
        processes.mark_copy(entry, id);
        keep_copy_path(p, entry.path());
        report_copy(id, p, entry.path());
    }
}

void zr_core::keep_copy_path(program& p, const std::string& path) {
    // The first path is the one the program was added with; the others were found as copies.
    // A copy is known by its file whether or not its path is kept, so the oldest path that no
    // process runs makes room.
    if (p.paths.size() > max_copy_paths) {
        auto oldest = std::find_if(p.paths.begin() + 1, p.paths.end(),
                                   [this](const auto& q) { return !processes.is_running(q); });
        if (oldest == p.paths.end()) return;
        p.paths.erase(oldest);
    }
    p.paths.push_back(path);
}

void zr_core::report_copy(std::int32_t id, const program& p, const std::string& path) {
    copy_report& report = copy_reports[id];
    const boost::posix_time::ptime t = now();
    if (report.logged && t < report.last + boost::posix_time::seconds(1)) {
        ++report.unreported;
        return;
    }
    std::string line = "Found copy of " + p.name + " at " + path;
    if (report.unreported != 0)
        line += "; " + std::to_string(report.unreported) + " more copies found before it";
    g_log.line(line);
    report = copy_report{t, 0, true};
}

void zr_core::flush_copy_reports() {
    const boost::posix_time::ptime t = now();
    for (auto it = copy_reports.begin(); it != copy_reports.end();) {
        copy_report& report = it->second;
        if (t < report.last + boost::posix_time::seconds(1)) {
            ++it;
            continue;
        }
        auto found = program_map.find(it->first);
        if (report.unreported != 0 && found != program_map.end())
            g_log.line("Found " + std::to_string(report.unreported) + " more copies of " +
                       found->second.name);
        it = copy_reports.erase(it);
    }
}

bool zr_core::program_runs(std::int32_t id, const program& p) const {
    if (processes.runs_copy_of(id)) return true;
    return std::any_of(p.paths.begin(), p.paths.end(),
                       [this](const auto& path) { return processes.is_running(path); });
}

void zr_core::scan_processes() {
    processes.refresh(*services().processes);

    // Copies of controlled programs among the processes that started since the previous pass.
    // After a change to the programs, among every running process: a copy whose path the
    // change dropped (a program saved with its first path only, a change undone) runs on, and
    // must be the program's again before the program's stop is looked for below; and a copy of
    // a program whose identity changed is one no more.
    process_list::entry_map& running = processes.running();
    if (look_at_every_process) {
        look_at_every_process = false;
        processes.clear_copies();
        // Only a process whose file has the size of a program's can be a copy of it, so most
        // processes are passed over after one look-up.
        std::vector<std::uint32_t> sizes;
        for (const auto& [id, p] : program_map)
            if (p.has_identity()) sizes.push_back(p.size);
        std::sort(sizes.begin(), sizes.end());
        for (auto& [pid, entry] : running) {
            if (entry.file &&
                std::binary_search(sizes.begin(), sizes.end(), saturated_size(entry.file->size)))
                adopt_copies(entry);
        }
    } else {
        for (const pid_t pid : processes.started()) adopt_copies(running.at(pid));
    }
    if (!copy_reports.empty()) flush_copy_reports();

    const boost::posix_time::ptime t = now();
    for (auto& [id, p] : program_map) {
        auto run = running_programs.find(id);
        if (run != running_programs.end()) {
            if (program_runs(id, p)) continue;
            run_history.add(p.name, run->second, t, current_user_id);
            running_programs.erase(run);
            set_property("history updated", "y");
            g_log.timed_line("Program " + p.name + " closed");
            if (close_requested) {
                message_pending = true;
                close_requested = false;
            }
        } else if (program_runs(id, p)) {
            running_programs[id] = t;
            g_log.timed_line("Program " + p.name + " runned");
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

void zr_core::close_forbidden_programs(bool change_waiting) {
    // While a change waits, a program is closed only where the oldest note has it forbidden.
    const forbidden_note* before = forbidden_notes.empty() ? nullptr : &forbidden_notes.front();
    const bool waiting = change_waiting || before != nullptr;
    platform::Processes& source = *services().processes;
    using path_key = std::pair<std::int32_t, std::string>;
    std::set<path_key> still_closing;
    std::set<path_key> held_back;
    // A process of two forbidden programs gets one step a pass, not two.
    std::set<pid_t> stepped;
    for (const auto& [id, p] : program_map) {
        if (!is_forbidden(p)) continue;
        // Every process of the program is asked and ended together, each on its own count.
        auto close = [&, id = id, &p = p](process_entry& entry) {
            auto key = std::make_pair(id, entry.path());
            if (waiting && (before == nullptr || !was_forbidden_before(*before, id, entry))) {
                held_back.insert(std::move(key));
                return;
            }
            close_requested = true;
            auto [state, first] = closing_paths.try_emplace(key, closing_state{p.name, false});
            // One line when closing of a path starts, not one per pass while it resists.
            if (first) g_log.timed_line("Trying close program " + p.name + "...");
            still_closing.insert(std::move(key));
            if (!stepped.insert(entry.pid()).second) return;
            if (processes.close(entry, source) == close_step::terminate_failed &&
                !state->second.failure_logged) {
                g_log.timed_line("Could not end program " + p.name + " at " + entry.path() +
                                 "; trying again");
                state->second.failure_logged = true;
            }
        };
        for (const std::string& path : p.paths) processes.for_each_at(path, close);
        processes.for_each_copy_of(id, close);
    }
    // Paths that no longer need closing: their processes are gone or the program is allowed.
    // One that only waits for a change to be kept is still being closed.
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
