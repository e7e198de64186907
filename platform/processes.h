// The process services the enforcement core needs: list the running processes with their
// executables, ask one to quit, terminate one without ever hitting a reused pid, and read the
// identity (file, size, contents) of the file a process runs through the process itself, so
// that whatever becomes of its path afterwards changes nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file.h"

namespace platform {

/// One running process: its pid and the path of its executable, with a " (deleted)" suffix
/// removed.
struct ProcessInfo {
    pid_t pid = 0;
    std::string exe;  // empty where path_too_long
    /// Changes whenever the listing saw this pid start or replace its program (exec), so that a
    /// caller knows when to look at the process's file again; 0 where the listing cannot tell.
    std::uint64_t start_mark = 0;
    /// The path of its executable is longer than the kernel can name (a file deep in nested
    /// folders): `exe` is empty, and the process is known by its file alone (`executable`).
    bool path_too_long = false;

    bool operator==(const ProcessInfo&) const = default;
};

/// The file a process runs, as the kernel holds it: device and inode name that file whatever
/// becomes of its path (renamed, removed, replaced by another file). An inode number is reused
/// once its file is gone, so the size and the change time (nanoseconds) come with it: a new file
/// at a freed inode number has a change time of its own. Equal identities are the same file as
/// it was when read; a chmod, a new name or a rename moves the change time on.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t change_time_ns = 0;

    bool operator==(const FileIdentity&) const = default;
    /// An order, for maps keyed by file.
    auto operator<=>(const FileIdentity&) const = default;
};

/// True when `now` is still the file `known` that a process was seen to run: the same device,
/// inode and size. The inode number of a file that a process runs or maps cannot be freed while
/// it does, so these three tell the file. Its content may have changed: a process's own program
/// cannot be written while it runs, but a file that a dynamic loader maps can, by its owner. Its
/// change time is left out because the owner of the file moves it at will (chmod, a hard link, a
/// rename), and a check that asked for it would let a loop of chmod keep a game from ever being
/// ended.
bool still_runs(const FileIdentity& now, const FileIdentity& known);

/// The identity of the regular file at `path` (symbolic links followed), read without opening
/// it; nullopt where there is no regular file.
std::optional<FileIdentity> regular_file_identity(const std::string& path);
/// The identity of the file open at `fd`; nullopt where it cannot be read.
std::optional<FileIdentity> open_file_identity(int fd);

/// A file that a process maps to execute, with the path the kernel names it by (" (deleted)"
/// removed), read together; the path is empty where it is longer than the kernel can name.
struct MappedFile {
    FileIdentity file;
    std::string path;

    bool operator==(const MappedFile&) const = default;
};

/// The file a process runs and the path its exe link names for that very file (" (deleted)"
/// removed), read together: a process that replaces its program (exec) between a listing and
/// this read gives the new program's path with the new program's file, never one with the other.
struct RunningFile {
    FileIdentity file;
    std::string path;
    /// False when the process runs in another mount namespace than the system's (the first
    /// process's, or the caller's where that cannot be read: `system_mount_namespace`): there its
    /// path may name any file (a user's own namespace can mount a file of theirs over any path),
    /// so the path says nothing about the file the system sees there. Also false when the
    /// namespace cannot be read.
    bool system_mount_namespace = true;
    /// The process runs a dynamic loader (ld.so started as a program, or a copy of it under any
    /// name) and `file` and `path` are the program that the loader mapped, not the loader. Such
    /// a process maps what it will, when it will: the caller looks at it again about once a
    /// second while it runs.
    bool through_loader = false;
    /// The process runs a dynamic loader that has not mapped a program yet (or cannot be looked
    /// into: only root may), or a file whose kind has not been read yet (its file system may
    /// have stopped answering): `file` and `path` are its own for now, and the caller should look
    /// again at a later pass. A static-pie program, which is no loader, is not.
    bool program_pending = false;
    /// The path of the file is longer than the kernel can name: `path` is empty.
    bool path_too_long = false;
    /// The process's own name (/proc/<pid>/comm, at most 15 bytes, chosen by the process) where
    /// its path cannot be read, so that a log can tell which process it is; empty otherwise.
    std::string name = {};
    /// Where `through_loader`: the other files the process maps to execute, each once (neither
    /// the loader's own file nor `file`): the libraries, and whatever the process mapped itself,
    /// which may be the program it runs where it planted a file for the loader's program. Every
    /// one that `Processes::watch` names by its size or its path, and of the others at most 64,
    /// the first in address order; their paths take 16 KiB at most together, beside the watched
    /// paths: a file whose path does not fit has an empty one, as one whose path is too long to
    /// read.
    std::vector<MappedFile> other_files = {};

    bool operator==(const RunningFile&) const = default;
};

/// The files that the caller looks for: the sizes and the paths of its programs' files. A
/// process that runs a dynamic loader has each file it maps to execute with one of these sizes,
/// or at one of these paths, among its `other_files`, however many other files it maps.
struct WatchedFiles {
    std::set<std::uint64_t> sizes;
    /// Every size from this one up counts too (a program known only as at least this large).
    std::uint64_t sizes_from = UINT64_MAX;
    std::set<std::string> paths;

    bool watches_size(std::uint64_t size) const {
        return size >= sizes_from || sizes.count(size) != 0;
    }
    bool operator==(const WatchedFiles&) const = default;
};

/// The listing itself failed (for example /proc cannot be opened). Distinct from an empty list.
class ProcessListError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Outcome of a signal request.
enum class SignalResult {
    sent,         // the process got the signal
    not_running,  // the pid has ended or now runs another executable: nothing was sent
    failed,       // the process runs but the signal could not be sent (e.g. no permission)
};

/// The process services. Implementations are safe to call from several threads.
class Processes {
  public:
    virtual ~Processes() = default;

    /// Every running process whose executable can be read, in ascending pid order, including
    /// one whose path is too long to read (`path_too_long`) and one whose first thread ended
    /// (read through a live thread). Processes that cannot be read (other users' without
    /// privilege, kernel threads, ones that just ended) are left out. Throws ProcessListError
    /// when the listing as a whole fails.
    virtual std::vector<ProcessInfo> list() = 0;

    /// Like list(), but answers nothing when the same processes are known to run as at the
    /// listing that set `stamp`, which the caller keeps between calls (starting at 0) and which
    /// is updated whenever a list is returned. Lets a caller that polls skip the work on an
    /// unchanged machine. An implementation that cannot tell always returns the list.
    virtual std::optional<std::vector<ProcessInfo>> list_if_changed(std::uint64_t& stamp) {
        (void)stamp;
        return list();
    }

    /// The file that `pid` runs, read through the process itself (/proc/<pid>/exe, or a live
    /// thread's where the first thread ended), never through a path, with the path the link
    /// names for it: nullopt when the process is gone or cannot be looked at. Where the process
    /// runs a dynamic loader, the program the loader mapped (see RunningFile).
    virtual std::optional<RunningFile> executable(pid_t pid) = 0;

    /// The file that `pid` runs, opened read-only through the process itself, when it still
    /// runs `file` (`still_runs`), or, where it runs a dynamic loader, any file it maps to
    /// execute that is `file`; an invalid fd otherwise. A file removed or renamed since is read
    /// all the same.
    virtual UniqueFd open_executable(pid_t pid, const FileIdentity& file) = 0;

    /// Tells which files the caller looks for, until the next call; from then on `executable`
    /// reports them wherever a loader's process maps them. Thread-safe.
    virtual void watch(WatchedFiles files) { (void)files; }

    /// Asks the process to quit (SIGTERM), after checking that `process.pid` still runs `file`
    /// (`still_runs`; for a process that runs a dynamic loader, any file it maps to execute, as
    /// `executable` gives them), or, where the file is unknown, `process.exe` (a path too long
    /// to read matches `path_too_long`).
    virtual SignalResult ask_to_quit(const ProcessInfo& process,
                                     const std::optional<FileIdentity>& file) = 0;

    /// Ends the process (SIGKILL) through a pidfd opened for the pid, after checking through
    /// that pidfd's pid that it still runs `file` (or, where the file is unknown,
    /// `process.exe`); a pid that was reused is never hit.
    virtual SignalResult terminate(const ProcessInfo& process,
                                   const std::optional<FileIdentity>& file) = 0;
};

/// The Linux implementation over `proc_root` (normally "/proc"). Without the kernel's process
/// events each list() reads the /proc directory and every exe link. Where events are available
/// (root, /proc only) the directory is read at the first list(), after lost events and once a
/// minute at the server's pace (every N listings where the environment variable
/// PLADORN_FULL_LISTING_PASSES=N, read here, says so); other calls read only the exe links of
/// pids that forked, exec'd or ended since the previous list().
std::unique_ptr<Processes> make_linux_processes(const std::string& proc_root = "/proc");

}  // namespace platform
