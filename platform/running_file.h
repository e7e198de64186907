// Internal to the platform layer: the file a process runs, looked at through the process itself
// (its exe link, a live thread's where its first thread ended, or the program its dynamic loader
// mapped), for the Linux process services.
#pragma once

#include <sys/types.h>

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
    /// `proc_fd`: the open /proc directory (or -1), to learn the caller's own mount namespace.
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

  private:
    // Whether `file`, open at `fd` (O_PATH will do), is a dynamic loader; read once per file.
    bool is_loader(int fd, const FileIdentity& file);

    LiveThreads& threads_;
    ElfKinds kinds_;
    // The mount namespace this process runs in; nullopt where it could not be read, so that no
    // process counts as sharing it.
    std::optional<std::pair<dev_t, ino_t>> own_namespace_;
};

}  // namespace platform
