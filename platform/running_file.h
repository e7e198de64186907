// Internal to the platform layer: the file a process runs, looked at through the process itself
// (its exe link, a live thread's where its first thread ended, or the program its dynamic loader
// mapped), for the Linux process services.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/elf_kind.h"
#include "platform/file.h"
#include "platform/proc_task.h"
#include "platform/processes.h"

namespace platform {

/// Looks at the files of processes under one open /proc directory, handed to each call.
/// Thread-safe.
class RunningFiles {
  public:
    /// `proc_fd`: the open /proc directory (or -1), to learn the system's mount namespace.
    /// `threads`, which must outlive this, remembers the thread through which a process whose
    /// first thread ended was read.
    RunningFiles(int proc_fd, LiveThreads& threads);

    /// As Processes::executable.
    std::optional<RunningFile> executable(int proc_fd, pid_t pid);

    /// As Processes::open_executable.
    UniqueFd open(int proc_fd, pid_t pid, const FileIdentity& file);

    /// What `check` found.
    enum class Check {
        runs,        // the process runs `file` (its own, or a file its loader maps to execute)
        other,       // the process runs another file
        gone,        // the process ended
        unreadable,  // the process's file cannot be looked at
    };
    /// Whether `pid` still runs `file` (`still_runs`).
    Check check(int proc_fd, pid_t pid, const FileIdentity& file);

    /// As Processes::watch.
    void watch(WatchedFiles files);

  private:
    // The kind of `file`, open at `fd` (O_PATH will do), read once per file on a thread of its
    // file system's; nullopt while that read has not ended.
    std::optional<ElfKind> kind(int fd, const FileIdentity& file);

    // The files watched for now; never null.
    std::shared_ptr<const WatchedFiles> watched() const;

    LiveThreads& threads_;
    ElfKinds kinds_;
    mutable std::mutex watched_mutex_;
    std::shared_ptr<const WatchedFiles> watched_ =
        std::make_shared<const WatchedFiles>();  // guarded by watched_mutex_
    // The system's mount namespace (system_mount_namespace); nullopt where it could not be
    // read, so that no process counts as running in it.
    std::optional<std::pair<dev_t, ino_t>> system_namespace_;
};

}  // namespace platform
