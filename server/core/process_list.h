#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"

// A running path with the identity of its file, read when the path started running. An
// identity part that could not be read stays empty and never matches anything.
struct process_entry {
    std::optional<std::uint64_t> size;      // file size; empty when the file cannot be read
    std::optional<std::uint32_t> checksum;  // file checksum once computed and readable
    bool checksum_known = false;            // the checksum has been attempted (see checksum)
    std::string path;                       // the lower-cased executable path
    std::string real_path;                  // the path as the system reports it
};

// What one `process_list::close` step did.
enum class close_step {
    not_running,      // no process runs from the path: nothing was done
    quit_requested,   // the process was asked to quit (one of the first five steps)
    terminated,       // the process was ended
    terminate_failed  // ending it failed; the next step tries again
};

// The core's view of the running processes, over the platform's process listing. Refreshed
// once per main-cycle pass; answers whether a program runs from a path and closes it: five
// requests to quit on five calls, then termination (retried while it fails).
//
// refresh, is_running, close and attempt_count take the list's own lock (always inside
// g_mutex, never the reverse). `entries`, `running_entries` and `file_crc` belong to the main
// cycle.
class process_list {
  public:
    // An empty list; the process service is handed to each call that needs it, so the list
    // holds no reference that could outlive the service.
    process_list() = default;
    process_list(const process_list&) = delete;
    process_list& operator=(const process_list&) = delete;

    // Rebuilds the snapshot from `source`. A failed listing keeps the previous snapshot (with
    // no new entries) and is logged once per change of state. Pids that left the snapshot, or
    // now run another file, lose their close attempts. When the same pids run the same files
    // as before, nothing is rebuilt.
    void refresh(platform::Processes& source);

    // The paths that were not running before the latest refresh, in ascending path order.
    const std::vector<process_entry>& entries() const { return entries_; }

    // Every running path (lower-cased) with its file's identity, kept from the refresh that saw
    // it start, so that looking at them all again reads no file status; a checksum computed
    // through `file_crc` on one of them is kept as long as the path runs.
    std::map<std::string, process_entry>& running_entries() { return running_entries_; }

    // True when a process runs from `path`, compared without regard to A-Z case.
    bool is_running(const std::string& path) const;

    // One step of closing the process that runs from `path` (case-insensitive): calls 1 to 5
    // ask it to quit, later calls terminate it after checking it still runs the same file.
    close_step close(const std::string& path, platform::Processes& source);

    // The checksum of the entry's file, computed from its real path on first request and
    // kept in the entry; empty when the file cannot be read.
    std::optional<std::uint32_t> file_crc(process_entry& entry) const;

    // How many close steps have acted on `pid` (0 when none). For tests.
    std::uint32_t attempt_count(pid_t pid) const;
    // How many pids have close attempts recorded. For tests.
    std::size_t attempt_entries() const;

  private:
    mutable std::mutex lock_;
    // lower-cased path -> the first process listed for it; guarded by lock_
    std::map<std::string, platform::ProcessInfo> running_;
    // pid -> executable and its lower-cased form, kept so a steady process costs no new
    // string work; guarded by lock_
    std::map<pid_t, std::pair<std::string, std::string>> known_;
    std::map<pid_t, std::uint32_t> attempts_;  // guarded by lock_
    bool listing_failed_ = false;              // guarded by lock_
    std::vector<process_entry> entries_;       // main cycle only
    // The identities of the paths of running_, by path; main cycle only.
    std::map<std::string, process_entry> running_entries_;
    // The stamp of the listing the snapshot was built from, and its source; main cycle only.
    std::uint64_t listing_stamp_ = 0;
    const platform::Processes* listing_source_ = nullptr;
};
