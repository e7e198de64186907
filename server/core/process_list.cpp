#include "server/core/process_list.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "server/core/log.h"

namespace {

// Quit requests before a process is terminated.
constexpr std::uint32_t k_quit_requests = 5;

// A look at a process's file that failed is tried again this many refreshes later (a second
// of passes), so that an unreadable file costs little however long it stays so.
constexpr std::uint64_t k_retry_refreshes = 10;

// A file whose checksum is asked for and not known this many refreshes later (a second of
// passes), and at least that long after, is held to what it may be: a file system that does not
// answer, or a flood of files that keeps the reader full, lets no copy run meanwhile. The time
// counts too, so that passes made faster than the main cycle's hold no file that is being read.
constexpr std::uint64_t k_hold_refreshes = 10;
constexpr std::chrono::milliseconds k_hold_after{1000};

}  // namespace

void process_list::refresh(platform::Processes& source) {
    ++refreshes_;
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

    // The processes to read: new ones, ones that started a program or were listed anew, and
    // those whose look is due. Ended processes leave first, with the files that no process runs
    // any more, so that a new file at a freed inode number never meets the old file's state.
    std::vector<platform::ProcessInfo> to_read;
    if (fresh) {
        // Both are in pid order: one walk drops what ended and finds what is new or changed.
        auto known = running_.begin();
        for (platform::ProcessInfo& process : *fresh) {
            while (known != running_.end() && known->first < process.pid) known = remove(known);
            const bool new_pid = known == running_.end() || known->first != process.pid;
            if (new_pid || known->second.path_now != process.exe ||
                known->second.start_mark != process.start_mark)
                to_read.push_back(std::move(process));
            if (!new_pid) ++known;
        }
        while (known != running_.end()) known = remove(known);
    }
    // Looks that are due, of processes that still run and are not read above anyway.
    for (auto it = looks_.begin(); it != looks_.end();) {
        const auto [pid, due] = *it;
        if (due > refreshes_) {
            ++it;
            continue;
        }
        it = looks_.erase(it);
        const process_entry* entry = find(pid);
        if (entry == nullptr) continue;
        const bool listed = std::any_of(to_read.begin(), to_read.end(),
                                        [pid = pid](const auto& p) { return p.pid == pid; });
        if (!listed) to_read.push_back({pid, entry->path_now, entry->start_mark});
    }
    std::sort(to_read.begin(), to_read.end(),
              [](const auto& a, const auto& b) { return a.pid < b.pid; });
    for (platform::ProcessInfo& process : to_read) take_in(source, std::move(process));
}

void process_list::take_in(platform::Processes& source, platform::ProcessInfo listed) {
    const auto known = running_.find(listed.pid);
    // The file and the path it runs at are read together, after the listing: a process that
    // replaced its program since (a shell that forks and runs a game) is taken with the new
    // program's path, never with the path of the one before beside the new one's file.
    const std::optional<platform::RunningFile> running = source.executable(listed.pid);
    process_entry entry;
    entry.pid = listed.pid;
    entry.start_mark = listed.start_mark;
    entry.first_path = listed.exe;
    if (running) {
        entry.file = running->file;
        entry.other_files = running->other_files;
        entry.own_namespace = running->system_mount_namespace;
        if (running->path_too_long) {
            entry.first_path.clear();
            entry.name = running->name;
        } else if (!running->path.empty()) {
            entry.first_path = running->path;
        }
    }
    entry.path_now = entry.first_path;
    // A dynamic loader that has not mapped its program yet is known by the loader's own file
    // meanwhile, and looked at again: at every pass at first, as a loader maps its program at
    // once, then once a second, as a user can keep one waiting for ever.
    const bool loader_pending = running && running->program_pending;
    // A loader's process maps what it will, when it will: its mappings are looked at again
    // about once a second while it runs.
    const bool through_loader = running && running->through_loader;

    if (known != running_.end()) {
        process_entry& before = known->second;
        // Still unreadable at the same path: nothing new to know; try again later.
        if (!entry.file && !before.file && entry.first_path == before.first_path) {
            before.start_mark = entry.start_mark;
            schedule_look(before.pid, refreshes_ + k_retry_refreshes);
            return;
        }
        // The same file as before: the same process, under the path it was first listed at.
        if (entry.file && entry.file == before.file &&
            entry.own_namespace == before.own_namespace) {
            before.path_now = std::move(entry.path_now);
            before.start_mark = entry.start_mark;
            // A loader's process that maps other files now is looked at again for them, as a
            // new one would be; the files it keeps keep their checksums.
            if (entry.other_files != before.other_files) {
                index_other_files(before, entry.other_files);
                unindex_other_files(before, before.other_files);
                before.other_files = std::move(entry.other_files);
                started_.push_back(before.pid);
            }
            if (loader_pending) {
                look_at_loader(before);
            } else if (through_loader) {
                schedule_look(before.pid, refreshes_ + k_retry_refreshes);
            }
            return;
        }
        // Another file. Without a start mark that says it exec'd, it may be the process that
        // was being closed, seen anew (a chmod moved its file's change time on, or it ran
        // another program under the same pid where nothing tells): its closing goes on where it
        // was, and ends at once should it be no program's any more.
        const bool exec_seen = entry.start_mark != 0 && entry.start_mark != before.start_mark;
        if (!exec_seen) {
            entry.close_steps = before.close_steps;
            entry.close_failure_logged = before.close_failure_logged;
            if (before.closing_as) entry.closing_as = before.closing_as;
        }
        remove(known);
    }
    process_entry& added = add(std::move(entry));
    if (loader_pending) {
        look_at_loader(added);
    } else if (through_loader) {
        schedule_look(added.pid, refreshes_ + k_retry_refreshes);
    }
}

void process_list::look_at_loader(process_entry& entry) {
    ++entry.loader_looks;
    schedule_look(entry.pid,
                  refreshes_ + (entry.loader_looks <= k_retry_refreshes ? 1 : k_retry_refreshes));
}

process_entry& process_list::add(process_entry entry) {
    const pid_t pid = entry.pid;
    if (entry.path_names_programs()) by_path_.emplace(entry.first_path, pid);
    if (entry.file) count_user(*entry.file);
    index_other_files(entry, entry.other_files);
    // A file that could not be read is read again a second later: it may have been briefly
    // out of reach.
    if (!entry.file) schedule_look(pid, refreshes_ + k_retry_refreshes);
    if (entry.closing_as) closing_.insert(pid);
    started_.push_back(pid);
    return running_.emplace(pid, std::move(entry)).first->second;
}

process_list::entry_map::iterator process_list::remove(entry_map::iterator entry) {
    const process_entry& gone = entry->second;
    if (gone.path_names_programs()) drop_path(gone.first_path, gone.pid);
    unindex_other_files(gone, gone.other_files);
    for (const std::int32_t program_id : gone.copy_of) {
        auto [from, to] = by_copy_.equal_range(program_id);
        for (auto it = from; it != to; ++it) {
            if (it->second == gone.pid) {
                by_copy_.erase(it);
                break;
            }
        }
    }
    if (gone.file) drop_user(*gone.file);
    closing_.erase(gone.pid);
    looks_.erase(gone.pid);
    return running_.erase(entry);
}

void process_list::index_other_files(const process_entry& entry,
                                     const std::vector<platform::MappedFile>& other_files) {
    for (const platform::MappedFile& other : other_files) {
        if (entry.names_programs(other.path)) by_path_.emplace(other.path, entry.pid);
        count_user(other.file);
    }
}

void process_list::unindex_other_files(const process_entry& entry,
                                       const std::vector<platform::MappedFile>& other_files) {
    for (const platform::MappedFile& other : other_files) {
        if (entry.names_programs(other.path)) drop_path(other.path, entry.pid);
        drop_user(other.file);
    }
}

void process_list::count_user(const platform::FileIdentity& file) {
    ++files_[file].users;
}

void process_list::drop_user(const platform::FileIdentity& file) {
    auto it = files_.find(file);
    if (it != files_.end() && --it->second.users == 0) {
        drop_read(it->first, it->second);
        files_.erase(it);
    }
}

void process_list::drop_path(const std::string& path, pid_t pid) {
    auto [first, last] = by_path_.equal_range(path);
    for (auto it = first; it != last; ++it) {
        if (it->second == pid) {
            by_path_.erase(it);
            return;
        }
    }
}

process_entry* process_list::find(pid_t pid) {
    auto it = running_.find(pid);
    return it == running_.end() ? nullptr : &it->second;
}

void process_list::mark_copy(process_entry& entry, std::int32_t program_id, bool held) {
    entry.copy_of.push_back(program_id);
    if (held) entry.held_as.push_back(program_id);
    by_copy_.emplace(program_id, entry.pid);
}

void process_list::confirm_copy(process_entry& entry, std::int32_t program_id) {
    std::erase(entry.held_as, program_id);
}

void process_list::unmark_copy(process_entry& entry, std::int32_t program_id) {
    confirm_copy(entry, program_id);
    if (std::erase(entry.copy_of, program_id) == 0) return;
    auto [from, to] = by_copy_.equal_range(program_id);
    for (auto it = from; it != to; ++it) {
        if (it->second == entry.pid) {
            by_copy_.erase(it);
            return;
        }
    }
}

void process_list::clear_copies() {
    for (const auto& [program_id, pid] : by_copy_) {
        process_entry& entry = running_.at(pid);
        entry.copy_of.clear();
        entry.held_as.clear();
    }
    by_copy_.clear();
}

bool process_list::begin_closing(process_entry& entry, std::int32_t program_id) {
    if (entry.closing_as) return false;
    entry.closing_as = program_id;
    closing_.insert(entry.pid);
    return true;
}

void process_list::end_closing(process_entry& entry) {
    closing_.erase(entry.pid);
    entry.closing_as.reset();
    entry.close_steps = 0;
    entry.close_failure_logged = false;
}

void process_list::look_again(const process_entry& entry) {
    schedule_look(entry.pid, refreshes_ + 1);
}

void process_list::schedule_look(pid_t pid, std::uint64_t due) {
    auto [it, inserted] = looks_.try_emplace(pid, due);
    if (!inserted && due < it->second) it->second = due;
}

close_step process_list::close(process_entry& entry, platform::Processes& source) {
    ++entry.close_steps;
    // Where the file is unknown the check falls back to the path as listed now.
    const platform::ProcessInfo now{entry.pid, entry.path_now, entry.start_mark};
    if (entry.close_steps <= k_quit_requests) {
        // A refused or late request still counts: termination follows after five steps. A
        // process that runs another file now is not counted, and is read again.
        if (source.ask_to_quit(now, entry.file) == platform::SignalResult::not_running) {
            --entry.close_steps;
            look_again(entry);
            return close_step::not_running;
        }
        return close_step::quit_requested;
    }
    switch (source.terminate(now, entry.file)) {
        case platform::SignalResult::sent:
            entry.close_steps = 0;
            return close_step::terminated;
        case platform::SignalResult::not_running:
            // It ended by itself or the pid now runs something else: nothing to end, and the
            // next refresh tells which.
            --entry.close_steps;
            look_again(entry);
            return close_step::not_running;
        case platform::SignalResult::failed:
            break;
    }
    return close_step::terminate_failed;
}

void process_list::drop_read(const platform::FileIdentity& file, file_state& state) {
    if (state.reading == 0) return;
    reader_.cancel(state.reading);
    reads_.erase({file.device, file.inode});
}

namespace {

file_checksum checksum_of(const std::optional<std::uint32_t>& value) {
    return value ? file_checksum{file_checksum::state::known, *value} : file_checksum{};
}

}  // namespace

file_checksum process_list::undecided(const file_state& state,
                                      std::optional<std::uint32_t> only_if_sample) const {
    const bool agrees = only_if_sample && state.sample && state.sample->known() &&
                        state.sample->value == *only_if_sample;
    const bool overdue = refreshes_ >= state.asked_at + k_hold_refreshes &&
                         std::chrono::steady_clock::now() - state.asked_time >= k_hold_after;
    return {agrees || overdue ? file_checksum::state::held : file_checksum::state::reading, 0};
}

file_checksum process_list::file_crc(const process_entry& entry, platform::Processes& source) {
    if (!entry.file) return {};
    return file_crc(entry.pid, *entry.file, source);
}

file_checksum process_list::file_crc(pid_t pid, const platform::FileIdentity& file,
                                     platform::Processes& source,
                                     std::optional<std::uint32_t> only_if_sample) {
    return file_crc(pid, file,
                    std::shared_ptr<platform::Processes>(std::shared_ptr<void>(), &source),
                    only_if_sample);
}

file_checksum process_list::file_crc(pid_t pid, const platform::FileIdentity& file,
                                     const std::shared_ptr<platform::Processes>& source,
                                     std::optional<std::uint32_t> only_if_sample) {
    const auto found = files_.find(file);
    if (found == files_.end()) return {};
    file_state& state = found->second;
    if (state.asked_at == 0) {
        state.asked_at = refreshes_;
        state.asked_time = std::chrono::steady_clock::now();
    }
    const std::pair<std::uint64_t, std::uint64_t> on_disk{file.device, file.inode};
    // Twice at most: a read of the sampled blocks that another caller asked for may end without
    // the checksum that this one needs.
    for (;;) {
        if (state.checksum) return *state.checksum;
        // Blocks already read need no second look: they agreed, or they differed, and the file
        // is then not read whole.
        if (only_if_sample && state.sample &&
            !(state.sample->known() && state.sample->value == *only_if_sample))
            return {};
        if (state.reading == 0) {
            const auto other = reads_.find(on_disk);
            if (other != reads_.end() && other->second != file)
                return undecided(state, only_if_sample);
            // The file is opened through the process when its turn comes; one that cannot be
            // is tried again a second later.
            if (refreshes_ < state.open_again_at || reader_.full())
                return undecided(state, only_if_sample);
            state.reading =
                reader_.start([source, pid, file] { return source->open_executable(pid, file); },
                              file.device, file.size, state.sample ? std::nullopt : only_if_sample);
            reads_[on_disk] = file;
        }
        const std::optional<checksum_reader::result> done = reader_.take(state.reading);
        if (!done.has_value()) {
            // Its blocks gave the digest asked for: it is held while its whole read goes on.
            if (only_if_sample && !state.sample && reader_.agreed(state.reading))
                state.sample = checksum_of(only_if_sample);
            return undecided(state, only_if_sample);
        }
        state.reading = 0;
        reads_.erase(on_disk);
        if (!done->opened) {
            // The process may have ended in between, or its file be briefly out of reach (a
            // mount of a user's namespace): what it runs stays undecided until a later look can
            // tell.
            state.open_again_at = refreshes_ + k_retry_refreshes;
            return undecided(state, only_if_sample);
        }
        if (done->sample) state.sample = checksum_of(done->sample);
        // A file whose blocks differed from those asked for has no checksum yet; one that could
        // not be read has none at all.
        if (done->checksum || !done->sample) {
            state.checksum = checksum_of(done->checksum);
            if (!state.sample) state.sample = file_checksum{};
        }
    }
}

std::optional<std::uint32_t> process_list::known_sample(const platform::FileIdentity& file) const {
    const auto it = files_.find(file);
    if (it == files_.end() || !it->second.sample || !it->second.sample->known())
        return std::nullopt;
    return it->second.sample->value;
}

std::uint32_t process_list::attempt_count(pid_t pid) const {
    auto it = running_.find(pid);
    return it == running_.end() ? 0 : it->second.close_steps;
}
