// A scripted process table for the tests. Linked only into tests, benchmarks and fuzzers.
#pragma once

#include "platform/processes.h"

namespace platform {

/// A scripted process table for tests, with files as Linux has them: a process runs the file
/// that was at its path when it was first looked at, whatever becomes of that path afterwards
/// (set_file over it makes a new file, remove_file and rename_file leave the process's file as
/// it is). Records every signal request. Thread-safe.
class FakeProcesses final : public Processes {
  public:
    /// Replaces the running processes. A pid listed before with the same exe is the same
    /// process; any other is a new one (started, or exec'd).
    void set_processes(std::vector<ProcessInfo> processes);
    /// Adds a process, or replaces the program of a running pid (exec).
    void add_process(ProcessInfo process);
    /// Adds a process that runs a dynamic loader (`process.exe`, which is what the listing shows)
    /// that runs the program at `program`: `executable` gives the program's file once the loader
    /// has mapped it, after `listings` more listings (0: now), and the loader's own file, as
    /// pending, before. The signal checks and `open_executable` take either file.
    void add_loader_process(ProcessInfo process, std::string program, int listings = 0);
    /// Makes the process `pid`, which runs a dynamic loader, map the file now at `path` to
    /// execute besides its program, as a process may: `executable` gives it among the other
    /// files once the loader has mapped the program, and `open_executable` and the signal checks
    /// take it.
    void map_file(pid_t pid, const std::string& path);
    /// Makes the process's path too long to read: it is listed with an empty path, the flag and
    /// `name`, and `executable` gives its file (still the one at its path) without a path.
    void set_path_too_long(pid_t pid, std::string name);
    /// Whether the listing tells starts apart (default true); without, every start_mark is 0,
    /// as on a machine without process events.
    void set_start_marks(bool marks);
    /// Removes a pid.
    void remove_process(pid_t pid);
    /// While set, list() throws ProcessListError.
    void set_list_fails(bool fails);
    /// While set, terminate() answers failed and the process stays.
    void set_terminate_fails(bool fails);
    /// Whether a successful terminate() removes the process (default true).
    void set_terminate_removes(bool removes);
    /// While set, open_executable() fails, as for a file briefly out of reach.
    void set_open_fails(bool fails);
    /// Puts a new file with `contents` at `path` (size = its length), in place of whatever was
    /// there: processes that run the old file go on running it. The file gets a new inode
    /// number, or `inode` where given (a number the file system reuses once its file is gone),
    /// and a change time of its own.
    void set_file(const std::string& path, std::string contents,
                  std::optional<std::uint64_t> inode = std::nullopt);
    /// Moves the change time of the file at `path` on, as chmod does.
    void touch_file(const std::string& path);
    /// Whether the process runs in another mount namespace than the server (default: the same).
    void set_foreign_namespace(pid_t pid, bool foreign);
    /// Removes the name `path`; processes that run its file go on running it.
    void remove_file(const std::string& path);
    /// Renames the file at `from` to `to`, as mv does: the processes that run it are listed
    /// under the new name, and remain the same processes.
    void rename_file(const std::string& from, const std::string& to);

    /// The pids of the requests received so far, in order.
    std::vector<pid_t> quit_requests() const;
    std::vector<pid_t> terminate_requests() const;
    /// How many times list() was called.
    int list_calls() const;

    std::vector<ProcessInfo> list() override;
    std::optional<RunningFile> executable(pid_t pid) override;
    UniqueFd open_executable(pid_t pid, const FileIdentity& file) override;
    SignalResult ask_to_quit(const ProcessInfo& process,
                             const std::optional<FileIdentity>& file) override;
    SignalResult terminate(const ProcessInfo& process,
                           const std::optional<FileIdentity>& file) override;

  private:
    struct Process {
        std::string exe;
        std::uint64_t mark = 0;
        // The file it runs, bound at the first look from the file at exe; a file replaced at
        // its path or at its inode number later is another file.
        std::optional<FileIdentity> file;
        std::string contents;  // what the bound file held when it was bound
        bool foreign_namespace = false;
        bool path_too_long = false;
        std::string name;  // listed where path_too_long
        // A process that runs a dynamic loader: the program it runs, bound like `file` once
        // mapped, and the listings left until then (-1: no loader).
        std::string program;
        int listings_until_mapped = -1;
        std::optional<FileIdentity> program_file;
        std::string program_contents;
        // The other files it maps (`map_file`), bound when mapped.
        struct Mapped {
            MappedFile file;
            std::string contents;
        };
        std::vector<Mapped> mapped;
    };
    struct File {
        std::string contents;
        std::int64_t change_time = 0;
    };
    Process new_process(std::string exe);                      // requires mutex_
    void bind_file(Process& process);                          // requires mutex_
    void bind_program(Process& process);                       // requires mutex_
    std::optional<FileIdentity> executable_locked(pid_t pid);  // requires mutex_
    bool runs(const ProcessInfo& process,
              const std::optional<FileIdentity>& file);  // requires mutex_

    mutable std::mutex mutex_;
    std::map<pid_t, Process> processes_;          // guarded by mutex_
    std::map<std::string, std::uint64_t> files_;  // path -> inode; guarded by mutex_
    std::map<std::uint64_t, File> contents_;      // inode -> the file now; guarded by mutex_
    std::uint64_t last_inode_ = 0;                // guarded by mutex_
    std::int64_t last_change_ = 0;                // guarded by mutex_
    std::uint64_t last_mark_ = 0;                 // guarded by mutex_
    bool list_fails_ = false;                     // guarded by mutex_
    bool terminate_fails_ = false;                // guarded by mutex_
    bool terminate_removes_ = true;               // guarded by mutex_
    bool open_fails_ = false;                     // guarded by mutex_
    bool start_marks_ = true;                     // guarded by mutex_
    std::vector<pid_t> quits_;                    // guarded by mutex_
    std::vector<pid_t> terminates_;               // guarded by mutex_
    int list_calls_ = 0;                          // guarded by mutex_
};

}  // namespace platform
