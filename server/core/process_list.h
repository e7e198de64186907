#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.h"

// One running process: the path it was started under and the file it runs. The file is read
// through the process itself when the process is first seen, so a file removed, replaced or
// renamed afterwards changes nothing; a part that could not be read stays empty and never
// matches anything.
struct process_entry {
    platform::ProcessInfo process;               // its pid and the path it was first listed under
    std::optional<platform::FileIdentity> file;  // the file it runs; empty when unreadable
    std::string listed;             // the path as most recently listed: a rename shows only here
    std::uint32_t close_steps = 0;  // how often `process_list::close` has acted on it
    // The programs of which it was found a copy (`process_list::mark_copy`).
    std::vector<std::int32_t> copy_of;

    pid_t pid() const { return process.pid; }
    const std::string& path() const { return process.exe; }
};

// What one `process_list::close` step did.
enum class close_step {
    not_running,      // the process is gone or runs another file: nothing was done
    quit_requested,   // the process was asked to quit (one of the first five steps)
    terminated,       // the process was ended
    terminate_failed  // ending it failed; the next step tries again
};

// The core's view of the running processes, over the platform's process listing. Refreshed
// once per main-cycle pass; knows every process by pid with the path it was started under and
// the file it runs, answers which processes run from a path, reads the checksum of a file once
// for all the processes that run it, and closes one process at a time: five requests to quit
// on five calls, then termination (retried while it fails). Paths compare exactly, as the file
// system has them. Used by the main cycle only, under g_mutex.
class process_list {
  public:
    using entry_map = std::map<pid_t, process_entry>;

    // An empty list; the process service is handed to each call that needs it, so the list
    // holds no reference that could outlive the service.
    process_list() = default;
    process_list(const process_list&) = delete;
    process_list& operator=(const process_list&) = delete;

    // Rebuilds the snapshot from `source`. A failed listing keeps the previous snapshot (with
    // nothing started) and is logged once per change of state. A pid listed under a new path
    // that still runs the same file (its file was renamed) stays the same process under the
    // path it was started under; a pid that runs another file is a new process, without the
    // close steps of the old one. When the same pids run as before, nothing is read.
    void refresh(platform::Processes& source);

    // The processes that were not running before the latest refresh, in ascending pid order.
    const std::vector<pid_t>& started() const { return started_; }

    // Every running process by pid.
    entry_map& running() { return running_; }
    const entry_map& running() const { return running_; }
    process_entry* find(pid_t pid);

    // True when a process runs from exactly `path`.
    bool is_running(const std::string& path) const { return by_path_.count(path) != 0; }

    // Calls `visit` with every process that runs from exactly `path`.
    template <class Visit>
    void for_each_at(const std::string& path, Visit&& visit) {
        auto [first, last] = by_path_.equal_range(path);
        for (auto it = first; it != last; ++it) visit(running_.at(it->second));
    }

    // Notes that `entry`'s process is a copy of the program `program_id`, until the process
    // ends or clear_copies is called.
    void mark_copy(process_entry& entry, std::int32_t program_id);
    // Forgets every copy noted, before they are looked for again.
    void clear_copies();
    // True when a process noted as a copy of `program_id` runs.
    bool runs_copy_of(std::int32_t program_id) const { return by_copy_.count(program_id) != 0; }
    // Calls `visit` with every process noted as a copy of `program_id`.
    template <class Visit>
    void for_each_copy_of(std::int32_t program_id, Visit&& visit) {
        auto [first, last] = by_copy_.equal_range(program_id);
        for (auto it = first; it != last; ++it) visit(running_.at(it->second));
    }

    // One step of closing `entry`'s process: calls 1 to 5 ask it to quit, later calls terminate
    // it, each after checking that its pid still runs the same file.
    close_step close(process_entry& entry, platform::Processes& source);

    // The checksum of the file the entry's process runs, read through the process on first
    // request and kept for as long as a process runs that file; empty when it cannot be read.
    std::optional<std::uint32_t> file_crc(const process_entry& entry, platform::Processes& source);

    // How many close steps have acted on `pid` (0 when none). For tests.
    std::uint32_t attempt_count(pid_t pid) const;
    // How many distinct files the running processes run, as far as they could be read. For
    // tests.
    std::size_t files_running() const { return files_.size(); }

  private:
    struct file_key {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        auto operator<=>(const file_key&) const = default;
    };
    struct file_state {
        std::size_t users = 0;                  // running processes of the file
        bool checksum_known = false;            // the file has been read (see checksum)
        std::optional<std::uint32_t> checksum;  // empty when it could not be read whole
    };
    static file_key key_of(const platform::FileIdentity& file) { return {file.device, file.inode}; }

    // Takes a new process into the maps, before `hint`.
    void add(entry_map::iterator hint, platform::ProcessInfo process,
             std::optional<platform::FileIdentity> file);
    // Drops a process from every map; the entry after it.
    entry_map::iterator remove(entry_map::iterator entry);

    entry_map running_;
    std::multimap<std::string, pid_t> by_path_;   // the paths of running_
    std::multimap<std::int32_t, pid_t> by_copy_;  // the copy_of of running_
    std::map<file_key, file_state> files_;        // the files of running_
    std::vector<pid_t> started_;
    bool listing_failed_ = false;
    // The stamp of the listing the snapshot was built from, and its source.
    std::uint64_t listing_stamp_ = 0;
    const platform::Processes* listing_source_ = nullptr;
};
