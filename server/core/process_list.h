#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "server/core/checksum_reader.h"

// One running process, as the process list knows it. The file it runs is read through the
// process itself when the process is first seen (and again after an exec), so a file removed,
// replaced or renamed afterwards changes nothing; a part that could not be read stays empty and
// never matches anything.
struct process_entry {
    pid_t pid = 0;
    // Changes with every start or exec the listing saw; 0 where the listing cannot tell.
    std::uint64_t start_mark = 0;
    // The path it was first listed under. By it alone the process may be a program's by path;
    // it also names the process in the log.
    std::string first_path;
    // The path it is listed under now: a folder renamed above its file shows only here. Empty,
    // as first_path may be, where the path is longer than the kernel can name.
    std::string path_now;
    // The process's own name, for the log where its path cannot be read.
    std::string name;
    // The file it runs; empty when it could not be read.
    std::optional<platform::FileIdentity> file;
    // Where it runs a dynamic loader: the other files it maps to execute, each with its path
    // (never `file`; 64 at most, as the process services give them). Each is the process's as
    // much as `file` is: a process may plant a file for the loader's program.
    std::vector<platform::MappedFile> other_files;
    // False when it runs in another mount namespace than the system's (whose paths the
    // administrator gives), where a path may name any file: then no path of it names a program,
    // and it is a program's only through its file.
    bool own_namespace = true;
    // The programs of which it was found a copy (`process_list::mark_copy`).
    std::vector<std::int32_t> copy_of;
    // Those of them it is held to only until the read of its file decides: its sampled blocks
    // agree with the program's, or its file has the program's size and could not be read in
    // time.
    std::vector<std::int32_t> held_as;
    // How often `process_list::close` has acted on it since its closing began.
    std::uint32_t close_steps = 0;
    // The program it is being closed as, while its closing lasts (see `process_list::closing`).
    std::optional<std::int32_t> closing_as;
    bool close_failure_logged = false;  // a failed termination of it was logged

    // How many times in a row its file was found to be a dynamic loader that had not mapped a
    // program yet; it is looked at again meanwhile, less often as this grows.
    std::uint32_t loader_looks = 0;

    // True when its path may name a program: read, and seen from the server's namespace.
    bool path_names_programs() const { return own_namespace && !first_path.empty(); }
    // True when `path`, the path of one of its files, may name a program.
    bool names_programs(const std::string& path) const { return own_namespace && !path.empty(); }
    // Calls `visit(file, path)` with each file it runs or maps: `file` with `first_path`, then
    // each of `other_files`.
    template <class Visit>
    void for_each_file(Visit&& visit) const {
        if (file) visit(*file, first_path);
        for (const platform::MappedFile& other : other_files) visit(other.file, other.path);
    }
    // What the log calls it: its path, or its name where the path cannot be read.
    std::string shown() const {
        return first_path.empty() ? "the process " + name + ", whose path is too long to read"
                                  : first_path;
    }
};

// What is known of the checksum of the file a process runs: being read on a checksum reader
// thread, or waiting for a turn or to be opened again (its open failed); known; or unreadable
// (no checksum: it never matches). A file being read is `held` where its sampled blocks agree
// with those asked for, or where it has been undecided for longer than a second: until its read
// decides, it is taken for what it may be.
struct file_checksum {
    enum class state { reading, held, known, unreadable };
    state status = state::unreadable;
    std::uint32_t value = 0;  // when known

    bool reading() const { return status == state::reading || status == state::held; }
    bool held() const { return status == state::held; }
    bool known() const { return status == state::known; }
};

// What one `process_list::close` step did.
enum class close_step {
    not_running,      // the process is gone or runs another file: nothing was done
    quit_requested,   // the process was asked to quit (one of the first five steps)
    terminated,       // the process was ended
    terminate_failed  // ending it failed; the next step tries again
};

// The core's view of the running processes, over the platform's process listing. Refreshed
// once per main-cycle pass; knows every process by pid with the path it was first listed under
// and the file it runs, answers which processes run from a path, reads the checksum of a file
// once for all the processes that run it, and closes one process at a time: five requests to
// quit on five calls, then termination (retried while it fails). Paths compare exactly, as the
// file system has them. Used by the main cycle only, under g_mutex.
//
// The entries are the truth; every other member indexes them and changes only with them:
// `by_path_` holds (first_path, pid) of each entry whose path names programs, and (path, pid) for
// each of its other files whose path does; `by_copy_` holds (program, pid) for each program in an
// entry's copy_of; `files_` counts for each file the entries that run or map it (`file` and
// `other_files`; an entry without a file counts nowhere), and forgets a file, its checksum or the
// read of it with it, as soon as no entry runs it; `closing_` holds the pids of the entries
// with a closing_as; `looks_` holds the pids whose file is to be read again, with the refresh at
// which it is due; `reads_` holds the files of `files_` whose read is under way.
class process_list {
  public:
    using entry_map = std::map<pid_t, process_entry>;

    // An empty list; the process service is handed to each call that needs it, so the list
    // holds no reference that could outlive the service.
    process_list() = default;
    process_list(const process_list&) = delete;
    process_list& operator=(const process_list&) = delete;

    // Brings the snapshot up to date with `source`. A failed listing keeps the previous snapshot
    // (with nothing started) and is logged once per change of state. Processes that ended are
    // dropped first, with every file no process runs any more, before any new process is looked
    // at. A process seen to start or exec is read anew; so is one listed under a new path, and
    // one whose look is due (`look_again`, or a look that failed, retried about once a second).
    // A process whose file is the same as before (device, inode, size and change time) stays
    // the same process; any other file makes it a new one, which keeps its close steps only
    // where no start mark says that it exec'd. When the same processes run as before, nothing
    // is read but the looks that are due.
    void refresh(platform::Processes& source);

    // The processes that are new since the previous refresh, or were read anew and run another
    // file (or, through a loader, map other files) now, in ascending pid order.
    const std::vector<pid_t>& started() const { return started_; }

    // Every running process by pid, for callers that only read.
    const entry_map& entries() const { return running_; }
    process_entry* find(pid_t pid);

    // True when a process whose path names programs runs (or maps, see `other_files`) from
    // exactly `path`.
    bool is_running(const std::string& path) const { return by_path_.count(path) != 0; }

    // Calls `visit` with every process whose path names programs that runs (or maps) from
    // exactly `path`; a process with two files there, twice.
    template <class Visit>
    void for_each_at(const std::string& path, Visit&& visit) {
        auto [first, last] = by_path_.equal_range(path);
        for (auto it = first; it != last; ++it) visit(running_.at(it->second));
    }
    // Calls `visit` with every process.
    template <class Visit>
    void for_each(Visit&& visit) {
        for (auto& [pid, entry] : running_) visit(entry);
    }

    // Notes that `entry`'s process is a copy of the program `program_id`, until the process
    // ends or runs another file, or clear_copies is called; `held`: only until its read decides
    // (`confirm_copy`, `unmark_copy`).
    void mark_copy(process_entry& entry, std::int32_t program_id, bool held = false);
    // A process held as a copy of `program_id` is one.
    void confirm_copy(process_entry& entry, std::int32_t program_id);
    // A process noted as a copy of `program_id` is none.
    void unmark_copy(process_entry& entry, std::int32_t program_id);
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

    // Begins closing `entry`'s process as the program `program_id`, unless it is being closed
    // already: true when it was not.
    bool begin_closing(process_entry& entry, std::int32_t program_id);
    // Ends the closing of a process that no longer needs it (its program is allowed again): its
    // close steps start from the first again at its next closing.
    void end_closing(process_entry& entry);
    // The pids of the processes being closed.
    const std::set<pid_t>& closing() const { return closing_; }

    // One step of closing `entry`'s process: calls 1 to 5 ask it to quit, later calls terminate
    // it, each after checking that its pid still runs the same file. A process found running
    // another file is read again at the next refresh.
    close_step close(process_entry& entry, platform::Processes& source);

    // Reads the entry's file again at the next refresh: the caller has reason to think that the
    // process may run another file than the one it was seen to run, where no start mark tells.
    void look_again(const process_entry& entry);

    // The checksum of the file the entry's process runs, read through the process on first
    // request and kept for as long as a process runs that file. The file is opened through the
    // process (`platform::Processes::open_executable`, which checks that it is still the same
    // file) on a checksum reader thread when its turn comes, never on the caller's: this
    // answers that it is being read meanwhile (ask again at a later pass), and waits a little
    // only for a small file. A read that no process needs any more is dropped. Files that are
    // one on the disk (the same device and inode, whatever their change time) are read one at a
    // time, so that a file whose owner moves its change time on costs one read at a time. A file
    // that cannot be opened is tried again a second later for as long as a process runs it, and
    // is being read meanwhile; so is one that waits while the reader is full. Undecided for
    // longer than a second (10 refreshes), a file is `held`.
    file_checksum file_crc(const process_entry& entry, platform::Processes& source);
    // The same for `file`, one of the files that the process `pid` runs or maps; unreadable
    // where no listed process runs or maps it. With `only_if_sample`, a file whose sampled blocks
    // (sample_plan.h) give another digest is not read whole (and unreadable to this call); one
    // whose blocks give it is `held` while its whole read goes on. `source` is kept by the
    // reads under way.
    file_checksum file_crc(pid_t pid, const platform::FileIdentity& file,
                           const std::shared_ptr<platform::Processes>& source,
                           std::optional<std::uint32_t> only_if_sample = std::nullopt);
    // The same, for a source that outlives the list and its reads (tests).
    file_checksum file_crc(pid_t pid, const platform::FileIdentity& file,
                           platform::Processes& source,
                           std::optional<std::uint32_t> only_if_sample = std::nullopt);
    // The digest of the sampled blocks of `file`, one that a listed process runs or maps, where
    // a read of it gave one: of the same bytes as its checksum once that is known.
    std::optional<std::uint32_t> known_sample(const platform::FileIdentity& file) const;

    // The reader of the checksums, which the core also uses for the files of its programs.
    checksum_reader& checksums() { return reader_; }

    // How many close steps have acted on `pid` (0 when none). For tests.
    std::uint32_t attempt_count(pid_t pid) const;
    // How many distinct files the running processes run, as far as they could be read. For
    // tests.
    std::size_t files_running() const { return files_.size(); }

  private:
    struct file_state {
        std::size_t users = 0;                  // running processes of the file
        checksum_reader::ticket reading = 0;    // the read of its checksum under way, or 0
        std::optional<file_checksum> checksum;  // once that read is done
        std::optional<file_checksum> sample;    // its sampled blocks' digest, once a read gave it
        std::uint64_t open_again_at = 0;        // the refresh before which a failed open waits
        std::uint64_t asked_at = 0;             // the refresh at which its checksum was first asked
        std::chrono::steady_clock::time_point asked_time;  // and when
    };
    // What file_crc answers for a file not decided yet.
    file_checksum undecided(const file_state& state,
                            std::optional<std::uint32_t> only_if_sample) const;
    // Forgets the read of a file that no process runs any more.
    void drop_read(const platform::FileIdentity& file, file_state& state);
    // Reads the file of a listed process and takes the process in, in place of the entry its
    // pid had, if any.
    void take_in(platform::Processes& source, platform::ProcessInfo listed);
    // Schedules the next look at a process that runs a dynamic loader with no program mapped
    // yet.
    void look_at_loader(process_entry& entry);
    // Takes a new process into every index.
    process_entry& add(process_entry entry);
    // Drops a process from every index; the iterator after it.
    entry_map::iterator remove(entry_map::iterator entry);
    // Takes `other_files` into `by_path_` and `files_` for `entry`, or drops them.
    void index_other_files(const process_entry& entry,
                           const std::vector<platform::MappedFile>& other_files);
    void unindex_other_files(const process_entry& entry,
                             const std::vector<platform::MappedFile>& other_files);
    // Counts one more process of `file`, or one fewer, forgetting the file with the last.
    void count_user(const platform::FileIdentity& file);
    void drop_user(const platform::FileIdentity& file);
    // Drops (path, pid) once from `by_path_`.
    void drop_path(const std::string& path, pid_t pid);
    // Schedules a look at `pid` at refresh number `due`.
    void schedule_look(pid_t pid, std::uint64_t due);

    entry_map running_;
    std::multimap<std::string, pid_t> by_path_;           // see the class comment
    std::multimap<std::int32_t, pid_t> by_copy_;          // see the class comment
    std::map<platform::FileIdentity, file_state> files_;  // see the class comment
    std::set<pid_t> closing_;                             // see the class comment
    std::map<pid_t, std::uint64_t> looks_;                // see the class comment
    // The file whose read is under way, by device and inode.
    std::map<std::pair<std::uint64_t, std::uint64_t>, platform::FileIdentity> reads_;
    std::vector<pid_t> started_;
    checksum_reader reader_;
    std::uint64_t refreshes_ = 0;  // refreshes so far; a look that failed is due 10 later
    bool listing_failed_ = false;
    // The stamp of the listing the snapshot was built from, and its source.
    std::uint64_t listing_stamp_ = 0;
    const platform::Processes* listing_source_ = nullptr;
};
