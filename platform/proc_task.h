// Internal to the platform layer: the directory under /proc through which a process is read.
// A process whose first thread ended (a program that runs on a second thread and ends the first
// with pthread_exit) keeps running, but its /proc/<pid> entries that need the first thread (exe,
// maps, map_files, the namespaces) are gone; a live thread's /proc/<pid>/task/<tid> has them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace platform {

/// The identity of the file `st` describes.
inline FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::uint64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

/// "<pid>" or "<pid>/task/<tid>", relative to the open /proc directory, without a heap
/// allocation: the listing builds one for every process.
class TaskDir {
  public:
    explicit TaskDir(pid_t pid) {
        length_ = std::snprintf(path_, kDirSize, "%d", static_cast<int>(pid));
    }
    TaskDir(pid_t pid, pid_t tid) {
        length_ = std::snprintf(path_, kDirSize, "%d/task/%d", static_cast<int>(pid),
                                static_cast<int>(tid));
    }

    /// "<dir>/<name>", valid until the next call; `name` is short (at most 80 bytes).
    const char* at(const char* name) {
        const std::size_t size = std::min(std::strlen(name), sizeof(path_) - kDirSize - 2);
        path_[length_] = '/';
        std::memcpy(path_ + length_ + 1, name, size);
        path_[length_ + 1 + size] = '\0';
        return path_;
    }

  private:
    static constexpr int kDirSize = 40;  // enough for two numbers and "/task/"
    int length_ = 0;
    char path_[128];
};

/// The target of the link `link`, relative to the directory `dir_fd`, with the " (deleted)"
/// suffix of a removed file taken off. Sets errno (ENAMETOOLONG for a path longer than the kernel
/// can name) and returns nullopt when it cannot be read.
std::optional<std::string> read_link(int dir_fd, const char* link);

/// Up to `most` thread ids of `pid` other than `pid` itself, where the process has more than one
/// thread; none (at the cost of one stat) for a process of one thread, which is what a kernel
/// thread is, and then `alone`, where given, is set. Relative to the open /proc directory.
std::vector<pid_t> other_threads(int proc_fd, pid_t pid, std::size_t most, bool* alone = nullptr);

/// Calls `attempt(dir)` with the directory of each thread of `pid` but the first (a few at
/// most) until one succeeds: for a process whose first thread ended. True with the directory
/// that served in `used`; false with errno ENOENT otherwise, and `alone` set where the process
/// has no other thread (a kernel thread, or a process that is ending).
template <class Attempt>
bool through_other_threads(int proc_fd, pid_t pid, Attempt&& attempt, TaskDir* used,
                           bool* alone = nullptr) {
    for (const pid_t tid : other_threads(proc_fd, pid, 8, alone)) {
        TaskDir thread(pid, tid);
        if (attempt(thread)) {
            if (used) *used = thread;
            return true;
        }
    }
    errno = ENOENT;
    return false;
}

/// Calls `attempt(dir)` with the process's own directory and, where that fails with ENOENT
/// because its first thread ended, with the directory of its other threads
/// (`through_other_threads`). True with the directory that served in `used`; false with errno
/// set otherwise.
template <class Attempt>
bool through_live_task(int proc_fd, pid_t pid, Attempt&& attempt, TaskDir* used = nullptr) {
    TaskDir own(pid);
    if (attempt(own)) {
        if (used) *used = own;
        return true;
    }
    if (errno != ENOENT) return false;
    return through_other_threads(proc_fd, pid, attempt, used);
}

}  // namespace platform
