#include "server/core/process_list.h"

#include <utility>

#include "common/crc32.h"
#include "server/core/log.h"

namespace {

// Quit requests before a process is terminated.
constexpr std::uint32_t k_quit_requests = 5;

// A path of two characters or fewer names no program.
constexpr std::size_t k_shortest_path = 3;

}  // namespace

void process_list::refresh(platform::Processes& source) {
    started_.clear();
    std::optional<std::vector<platform::ProcessInfo>> fresh;
    // A stamp means something only to the source that gave it.
    if (&source != listing_source_) listing_stamp_ = 0;
    listing_source_ = &source;
    try {
        fresh = source.list_if_changed(listing_stamp_);
    } catch (const std::exception& e) {
        listing_stamp_ = 0;  // the next refresh compares a whole listing again
        // Enforcement is blind while this lasts, so say so, but not on every pass. Nothing is
        // known to have started; the running snapshot stays.
        if (!listing_failed_) g_log.timed_line(std::string("Process listing failed: ") + e.what());
        listing_failed_ = true;
        return;
    }
    if (listing_failed_) g_log.timed_line("Process listing works again");
    listing_failed_ = false;

    // The source knows that the processes of the previous refresh still run: nothing started.
    if (!fresh) return;

    // Both are in pid order: one walk keeps the processes that still run, drops those that
    // ended and takes in those that started.
    auto known = running_.begin();
    for (platform::ProcessInfo& process : *fresh) {
        if (process.exe.size() < k_shortest_path) continue;
        while (known != running_.end() && known->first < process.pid) known = remove(known);
        const bool new_pid = known == running_.end() || known->first != process.pid;
        if (!new_pid && known->second.listed == process.exe &&
            known->second.process.start_mark == process.start_mark) {
            ++known;
            continue;
        }
        // New, or listed anew: its file was renamed, or the pid runs another program now. The
        // file and the path it runs at are read together, after the listing: a process that
        // replaced its program since (a shell that forks and runs a game) is taken with the new
        // program's path, never with the path of the one before beside the new one's file.
        const std::optional<platform::RunningFile> running = source.executable(process.pid);
        std::optional<platform::FileIdentity> file;
        if (running) {
            file = running->file;
            if (running->path.size() >= k_shortest_path) process.exe = running->path;
        }
        if (!new_pid) {
            process_entry& entry = known->second;
            if (file && file == entry.file) {
                entry.listed = std::move(process.exe);
                entry.process.start_mark = process.start_mark;
                ++known;
                continue;
            }
            known = remove(known);
        }
        add(known, std::move(process), file);
    }
    while (known != running_.end()) known = remove(known);
}

void process_list::add(entry_map::iterator hint, platform::ProcessInfo process,
                       std::optional<platform::FileIdentity> file) {
    const pid_t pid = process.pid;
    process_entry entry;
    entry.listed = process.exe;
    entry.process = std::move(process);
    entry.file = file;
    by_path_.emplace(entry.path(), pid);
    if (file) ++files_[key_of(*file)].users;
    running_.emplace_hint(hint, pid, std::move(entry));
    started_.push_back(pid);
}

process_list::entry_map::iterator process_list::remove(entry_map::iterator entry) {
    const process_entry& gone = entry->second;
    auto [first, last] = by_path_.equal_range(gone.path());
    for (auto it = first; it != last; ++it) {
        if (it->second == gone.pid()) {
            by_path_.erase(it);
            break;
        }
    }
    for (const std::int32_t program_id : gone.copy_of) {
        auto [from, to] = by_copy_.equal_range(program_id);
        for (auto it = from; it != to; ++it) {
            if (it->second == gone.pid()) {
                by_copy_.erase(it);
                break;
            }
        }
    }
    if (gone.file) {
        auto file = files_.find(key_of(*gone.file));
        if (file != files_.end() && --file->second.users == 0) files_.erase(file);
    }
    return running_.erase(entry);
}

process_entry* process_list::find(pid_t pid) {
    auto it = running_.find(pid);
    return it == running_.end() ? nullptr : &it->second;
}

void process_list::mark_copy(process_entry& entry, std::int32_t program_id) {
    entry.copy_of.push_back(program_id);
    by_copy_.emplace(program_id, entry.pid());
}

void process_list::clear_copies() {
    for (const auto& [program_id, pid] : by_copy_) running_.at(pid).copy_of.clear();
    by_copy_.clear();
}

close_step process_list::close(process_entry& entry, platform::Processes& source) {
    ++entry.close_steps;
    // Where the file is unknown the check falls back to the path as listed now.
    const platform::ProcessInfo now{entry.pid(), entry.listed, entry.process.start_mark};
    if (entry.close_steps <= k_quit_requests) {
        // A refused or late request still counts: termination follows after five steps.
        (void)source.ask_to_quit(now, entry.file);
        return close_step::quit_requested;
    }
    switch (source.terminate(now, entry.file)) {
        case platform::SignalResult::sent:
            entry.close_steps = 0;
            return close_step::terminated;
        case platform::SignalResult::not_running:
            // It ended by itself or the pid now runs something else: nothing to end.
            entry.close_steps = 0;
            return close_step::not_running;
        case platform::SignalResult::failed:
            break;
    }
    return close_step::terminate_failed;
}

std::optional<std::uint32_t> process_list::file_crc(const process_entry& entry,
                                                    platform::Processes& source) {
    if (!entry.file) return std::nullopt;
    file_state& state = files_[key_of(*entry.file)];
    if (!state.checksum_known) {
        const platform::UniqueFd fd = source.open_executable(entry.pid(), *entry.file);
        // A process that ended in between leaves the file to be read through another.
        if (!fd.valid()) return std::nullopt;
        state.checksum = try_fd_crc32(fd.get());
        state.checksum_known = true;
    }
    return state.checksum;
}

std::uint32_t process_list::attempt_count(pid_t pid) const {
    auto it = running_.find(pid);
    return it == running_.end() ? 0 : it->second.close_steps;
}
