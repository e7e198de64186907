// The process scan (copies, starts, stops, history) and the closing of forbidden programs.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/core/log.h"
#include "server/core/zr_core.h"

namespace {

bool lists_path(const program& p, const std::string& path) {
    return std::find(p.paths.begin(), p.paths.end(), path) != p.paths.end();
}

// The sizes and paths of the programs' files, which the process services look for among
// whatever a loader's process maps.
platform::WatchedFiles watched_files(const program_map& programs) {
    platform::WatchedFiles watched;
    for (const auto& [id, p] : programs) {
        watched.paths.insert(p.paths.begin(), p.paths.end());
        if (!p.has_identity()) continue;
        if (p.exact_size != 0) {
            watched.sizes.insert(p.exact_size);
        } else if (p.size == saturated_size(UINT64_MAX)) {
            watched.sizes_from = std::min<std::uint64_t>(watched.sizes_from, p.size);
        } else {
            watched.sizes.insert(p.size);
        }
    }
    return watched;
}

}  // namespace

zr_core::copy_check zr_core::is_copy_of(const process_entry& entry, std::int32_t id,
                                        const program& p, const std::string** copy_path) {
    // An unknown identity on either side never matches: a file that cannot be read says
    // nothing about which program it is. A process with a file at a path that names the
    // program is the program's already.
    if (!p.has_identity()) return copy_check::no;
    bool named = false;
    entry.for_each_file([&](const platform::FileIdentity&, const std::string& path) {
        named = named || (entry.names_programs(path) && p.names(path));
    });
    if (named) return copy_check::no;
    // Any file the process runs or maps may be the copy: a loader's process may plant another.
    // A copy decides; a file held to the program decides nothing yet, but holds the process.
    copy_check found = copy_check::no;
    entry.for_each_file([&](const platform::FileIdentity& file, const std::string& path) {
        if (found == copy_check::yes || !p.has_file_size(file.size)) return;
        const copy_check check = holds_bytes_of(entry.pid, file, id, p.checksum);
        if (check == copy_check::yes) {
            found = copy_check::yes;
            *copy_path = &path;
        } else if (check == copy_check::held || found == copy_check::no) {
            if (found != copy_check::held) found = check;
        }
    });
    return found;
}

const program::sampled_blocks* zr_core::held_blocks_of(std::int32_t id, std::uint64_t size,
                                                       std::uint32_t checksum) const {
    const auto found = program_map.find(id);
    if (found == program_map.end() || !found->second.blocks) return nullptr;
    const program::sampled_blocks& held = *found->second.blocks;
    if (held.size != size || held.checksum != checksum) return nullptr;
    return &held;
}

file_checksum zr_core::checksum_against(pid_t pid, const platform::FileIdentity& file,
                                        const program::sampled_blocks* held) {
    if (held == nullptr) return processes.file_crc(pid, file, services().processes);
    return processes.file_crc(pid, file, services().processes, held->digest);
}

zr_core::copy_check zr_core::holds_bytes_of(pid_t pid, const platform::FileIdentity& file,
                                            std::int32_t id, std::uint32_t checksum) {
    // The blocks are always those of a file the program's identity was taken from, read by the
    // server itself: a file that differs there is no copy.
    const file_checksum crc = checksum_against(pid, file, held_blocks_of(id, file.size, checksum));
    if (crc.held()) return copy_check::held;
    if (crc.reading()) return copy_check::undecided;
    if (!crc.known() || crc.value == unknown_checksum || crc.value != checksum)
        return copy_check::no;
    return copy_check::yes;
}

bool zr_core::adopt_copies(process_entry& entry) {
    bool undecided = false;
    for (auto& [id, p] : program_map) {
        const std::string* path = nullptr;
        const copy_check check = is_copy_of(entry, id, p, &path);
        const bool marked =
            std::find(entry.copy_of.begin(), entry.copy_of.end(), id) != entry.copy_of.end();
        const bool held =
            std::find(entry.held_as.begin(), entry.held_as.end(), id) != entry.held_as.end();
        if (check == copy_check::held || check == copy_check::undecided) {
            // Held from the moment its blocks agree (or its read is overdue) until its read
            // decides: charged as the program and closed where the program may not run. Neither
            // logged nor kept as a path before it is known to be a copy.
            if (check == copy_check::held && !marked) processes.mark_copy(entry, id, true);
            undecided = true;
            continue;
        }
        if (check == copy_check::no) {
            // Its read shows it is no copy: its processes are the program's no longer.
            if (held) processes.unmark_copy(entry, id);
            continue;
        }
        // Looked at again (its checksum came later than another's): each copy is noted once.
        if (marked && !held) continue;
        if (held) {
            processes.confirm_copy(entry, id);
        } else {
            processes.mark_copy(entry, id);
        }
        if (!entry.own_namespace) {
            // There a path may name any file: a user's namespace can mount a copy over any
            // program's path. The copy is the program's by its file; its path names nothing.
            program_line(id, line_kind::found_copy,
                         "Found copy of " + p.name + " at " +
                             (path->empty() ? entry.shown() : *path) +
                             " in another mount namespace",
                         false);
        } else if (path->empty()) {
            program_line(id, line_kind::found_copy,
                         "Found copy of " + p.name + " in " + entry.shown(), false);
        } else if (!lists_path(p, *path)) {
            keep_copy_path(p, *path);
            program_line(id, line_kind::found_copy, "Found copy of " + p.name + " at " + *path,
                         false);
        }
    }
    return undecided;
}

void zr_core::keep_copy_path(program& p, const std::string& path) {
    // The first path is the one the program was added with; the others were given with it or
    // found as copies. A copy is known by its file whether or not its path is kept, so the
    // oldest path found as a copy that no process runs makes room.
    if (p.paths.size() > max_copy_paths) {
        auto oldest = std::find_if(p.paths.begin() + 1, p.paths.end(), [&](const auto& q) {
            return !p.names(q) && !processes.is_running(q);
        });
        if (oldest == p.paths.end()) return;
        p.paths.erase(oldest);
    }
    p.paths.push_back(path);
}

namespace {

// How a line that was written after others of its kind were left out says so.
// `of_copies`: the line is one of "Found copy of".
std::string with_left_out(bool of_copies, const std::string& text, std::size_t count) {
    const std::string n = with_thousands_separators(count);
    if (of_copies) return text + "; " + n + " more copies found before it";
    return text + " (" + n + " more like it before it)";
}

}  // namespace

void zr_core::program_line(std::int32_t id, line_kind kind, const std::string& text, bool timed) {
    const boost::posix_time::ptime t = now();
    auto [it, first] = program_lines.try_emplace({id, kind});
    line_limit& limit = it->second;
    if (!first && t < limit.last + boost::posix_time::seconds(1)) {
        ++limit.left_out;
        return;
    }
    const std::string line =
        limit.left_out == 0 ? text
                            : with_left_out(kind == line_kind::found_copy, text, limit.left_out);
    if (timed) {
        g_log.timed_line(line);
    } else {
        g_log.line(line);
    }
    limit = line_limit{t, text, timed, 0};
}

void zr_core::flush_program_lines(bool all, std::optional<std::int32_t> only) {
    const boost::posix_time::ptime t = now();
    for (auto it = program_lines.begin(); it != program_lines.end();) {
        const auto [id, kind] = it->first;
        const line_limit& limit = it->second;
        if ((only && id != *only) || (!all && t < limit.last + boost::posix_time::seconds(1))) {
            ++it;
            continue;
        }
        auto found = program_map.find(id);
        if (limit.left_out != 0 && found != program_map.end()) {
            const std::string n = with_thousands_separators(limit.left_out);
            if (kind == line_kind::found_copy) {
                g_log.line("Found " + n + " more copies of " + found->second.name);
            } else {
                const std::string line = n + " more lines like \"" + limit.text + "\"";
                if (limit.timed) {
                    g_log.timed_line(line);
                } else {
                    g_log.line(line);
                }
            }
        }
        it = program_lines.erase(it);
    }
}

void zr_core::write_left_out_counts() {
    flush_program_lines(true);
}

bool zr_core::program_runs(std::int32_t id, const program& p) const {
    if (processes.runs_copy_of(id)) return true;
    return std::any_of(p.paths.begin(), p.paths.end(), [&](const auto& path) {
        return p.names(path) && processes.is_running(path);
    });
}

template <class Visit>
void zr_core::for_each_process_of(std::int32_t id, const program& p, Visit&& visit) {
    for (const std::string& path : p.paths)
        if (p.names(path)) processes.for_each_at(path, visit);
    processes.for_each_copy_of(id, visit);
}

template <class Visit>
void zr_core::for_each_process_noted(std::int32_t id, const noted_program& before, Visit&& visit) {
    for (const std::string& path : before.paths) processes.for_each_at(path, visit);
    auto now = program_map.find(id);
    if (now != program_map.end()) for_each_process_of(id, now->second, visit);
    // The copies of the program as it is now are those of its file as noted while that file is
    // the same; another file's copies are known by no index.
    const bool same_file = now != program_map.end() && now->second.size == before.size &&
                           now->second.checksum == before.checksum;
    if (before.checksum != unknown_checksum && !same_file) processes.for_each(visit);
}

bool zr_core::noted_program_runs(std::int32_t id, const noted_program& before) {
    bool runs = false;
    for_each_process_noted(id, before, [&](const process_entry& entry) {
        runs = runs || runs_as_noted(id, before, entry);
    });
    return runs;
}

void zr_core::scan_processes() {
    processes.refresh(*services().processes);
    // The programs' own files first: a copy is known by the file as it is now.
    take_identities();
    // A process at a program's first path whose file is being read is looked at again by
    // take_identities until it is known.
    for (const pid_t pid : processes.started()) check_program_file(*processes.find(pid));

    // Copies of controlled programs among the processes that started since the previous pass.
    // After a change to the programs, among every running process: a copy whose path the
    // change dropped (a program saved with its first path only, a change undone) runs on, and
    // must be the program's again before the program's stop is looked for below; and a copy of
    // a program whose identity changed is one no more.
    if (look_at_every_process || !files_watched) {
        files_watched = true;
        services().processes->watch(watched_files(program_map));
    }
    if (look_at_every_process) {
        look_at_every_process = false;
        processes.clear_copies();
        // Only a process whose file has the size of a program's can be a copy of it, so most
        // processes are passed over after one look-up.
        std::vector<std::uint32_t> sizes;
        for (const auto& [id, p] : program_map)
            if (p.has_identity()) sizes.push_back(p.size);
        std::sort(sizes.begin(), sizes.end());
        undecided_copies_.clear();
        processes.for_each([&](process_entry& entry) {
            bool sized = false;
            entry.for_each_file([&](const platform::FileIdentity& file, const std::string&) {
                sized = sized ||
                        std::binary_search(sizes.begin(), sizes.end(), saturated_size(file.size));
            });
            if (sized && adopt_copies(entry)) undecided_copies_.insert(entry.pid);
        });
    } else {
        // Those whose checksum was still being read: each is the program's as soon as it is
        // known, and is charged or ended before only where it is held to the program.
        for (auto it = undecided_copies_.begin(); it != undecided_copies_.end();) {
            process_entry* entry = processes.find(*it);
            if (entry != nullptr && adopt_copies(*entry)) {
                ++it;
            } else {
                it = undecided_copies_.erase(it);
            }
        }
        for (const pid_t pid : processes.started())
            if (adopt_copies(*processes.find(pid))) undecided_copies_.insert(pid);
    }
    const boost::posix_time::ptime t = now();
    for (auto& [id, p] : program_map) {
        auto run = running_programs.find(id);
        if (run != running_programs.end()) {
            if (program_runs(id, p)) continue;
            // A run soon after the previous one continues its record: the history grows with
            // the time played, not with the starts, which anyone may repeat as fast as they like.
            run_history.add_run(p.name, run->second, t, current_user_id);
            running_programs.erase(run);
            set_property("history updated", "y");
            program_line(id, line_kind::closed, "Program " + p.name + " closed", true);
            if (close_requested) {
                message_pending = true;
                close_requested = false;
            }
        } else if (program_runs(id, p)) {
            running_programs[id] = t;
            program_line(id, line_kind::runned, "Program " + p.name + " runned", true);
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
    // While a change waits it may yet be undone, so the oldest note decides what is closed:
    // what the state before the change forbids, whether or not the change allows it.
    const forbidden_note* before = forbidden_notes.empty() ? nullptr : &forbidden_notes.front();
    const bool waiting = change_waiting || before != nullptr;
    platform::Processes& source = *services().processes;
    // The processes closed in this pass, and those whose closing only waits for a change to be
    // kept: the closing of every other process has ended.
    std::set<pid_t> still_closing;
    std::set<pid_t> stepped;
    // Every process of a program is asked and ended together, each on its own count.
    auto step = [&](std::int32_t id, const std::string& name, process_entry& entry) {
        // A process of two forbidden programs gets one step a pass, not two.
        if (!stepped.insert(entry.pid).second) return;
        still_closing.insert(entry.pid);
        close_requested = true;
        processes.begin_closing(entry, id);
        // One line when the closing of a program starts, not one per process or pass.
        if (closing_programs.try_emplace(id, name).second)
            program_line(id, line_kind::trying_close, "Trying close program " + name + "...", true);
        // Where nothing tells of an exec, the process may run another file now than when it was
        // seen: it is read again before the next step.
        if (entry.start_mark == 0) processes.look_again(entry);
        if (processes.close(entry, source) == close_step::terminate_failed &&
            !entry.close_failure_logged) {
            program_line(
                id, line_kind::could_not_end,
                "Could not end program " + name + " at " + entry.shown() + "; trying again", true);
            entry.close_failure_logged = true;
        }
    };
    if (before != nullptr && before->evaluated_user != current_user_id) {
        // Evaluated for another user, the note tells nothing until the next pass has evaluated
        // it for this one: every closing waits.
        still_closing.insert(processes.closing().begin(), processes.closing().end());
    } else if (before != nullptr) {
        for (const auto& [id, noted] : before->programs) {
            if (!was_forbidden_before(*before, noted)) continue;
            for_each_process_noted(id, noted, [&, id = id, &noted = noted](process_entry& entry) {
                if (runs_as_noted(id, noted, entry)) step(id, noted.name, entry);
            });
        }
    }
    for (const auto& [id, p] : program_map) {
        if (!is_forbidden(p)) continue;
        for_each_process_of(id, p, [&, id = id, &p = p](process_entry& entry) {
            if (waiting) {
                still_closing.insert(entry.pid);
            } else {
                step(id, p.name, entry);
            }
        });
    }
    // Processes that no longer need closing: their program is allowed again, or they are no
    // program's any more. One that only waits for a change to be kept is still being closed.
    std::vector<pid_t> ended;
    for (const pid_t pid : processes.closing())
        if (still_closing.count(pid) == 0) ended.push_back(pid);
    std::set<std::int32_t> cancelled;
    for (const pid_t pid : ended) {
        process_entry* entry = processes.find(pid);
        if (entry == nullptr) continue;
        if (entry->closing_as) cancelled.insert(*entry->closing_as);
        processes.end_closing(*entry);
    }
    // Programs of which no process is being closed any more: their processes are gone, or
    // they may run again.
    std::set<std::int32_t> still;
    for (const pid_t pid : processes.closing())
        if (const process_entry* entry = processes.find(pid); entry && entry->closing_as)
            still.insert(*entry->closing_as);
    for (auto it = closing_programs.begin(); it != closing_programs.end();) {
        const auto& [id, name] = *it;
        if (still.count(id) != 0) {
            ++it;
            continue;
        }
        const bool was_cancelled = cancelled.count(id) != 0;
        program_line(
            id, was_cancelled ? line_kind::close_cancelled : line_kind::close_done,
            "Trying close program " + name + (was_cancelled ? "... cancelled" : "... done"), true);
        // The scan sees the stop of a program it knows; a program that a waiting change deleted
        // has stopped once its closing is done.
        if (!was_cancelled && close_requested && program_map.count(id) == 0) {
            message_pending = true;
            close_requested = false;
        }
        it = closing_programs.erase(it);
    }
    // Last in the pass, so that a line of the pass carries its kind's count instead.
    if (!program_lines.empty()) flush_program_lines(false);
}
