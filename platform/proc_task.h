// Internal to the platform layer: the directory under /proc through which a process is read.
// A process whose first thread ended (a program that runs on a second thread and ends the first
// with pthread_exit) keeps running, but its /proc/<pid> entries that need the first thread (exe,
// maps, map_files, the namespaces) are gone; a live thread's /proc/<pid>/task/<tid> has them.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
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

/// The thread through which each process whose first thread ended was last read, so that the
/// next read of it tries that thread first: a process may keep any number of ended threads ahead
/// of the one that runs (a tracer keeps each until it reaps it). The Linux process services own
/// one and forget a process when a listing finds it gone. Thread-safe.
class LiveThreads {
  public:
    /// The thread remembered for `pid`; 0 where none is.
    pid_t find(pid_t pid) const;
    void remember(pid_t pid, pid_t tid);
    void forget(pid_t pid);
    /// Forgets every process but those in `listed`, which is in ascending pid order.
    void keep_only(const std::vector<ProcessInfo>& listed);

  private:
    mutable std::mutex mutex_;
    std::map<pid_t, pid_t> tids_;  // guarded by mutex_; the thread by the pid of its process
};

/// The threads of a process other than its first, read one at a time from its task directory
/// (relative to the open /proc directory) in the order the kernel lists them, oldest first.
class OtherThreads {
  public:
    /// None, at the cost of one stat, for a process of one thread, which is what a kernel thread
    /// is, and then `alone`, where given, is set.
    OtherThreads(int proc_fd, pid_t pid, bool* alone = nullptr);
    ~OtherThreads();
    OtherThreads(const OtherThreads&) = delete;
    OtherThreads& operator=(const OtherThreads&) = delete;

    /// The next thread's id; 0 after the last.
    pid_t next();

  private:
    pid_t pid_;
    DIR* threads_ = nullptr;
};

/// Calls `attempt(dir)` with the directory of each thread of `pid` but the first, the one that
/// served last time (`live`) first, until one succeeds: for a process whose first thread ended.
/// Each thread is tried however many ended before the one that runs, so the cost is bounded by
/// the process's own threads. True with the directory that served in `used`, which `live`
/// remembers; false with errno ENOENT otherwise, and `alone` set where the process has no other
/// thread (a kernel thread, or a process that is ending).
template <class Attempt>
bool through_other_threads(int proc_fd, pid_t pid, LiveThreads& live, Attempt&& attempt,
                           TaskDir* used, bool* alone = nullptr) {
    auto serves = [&](pid_t tid) {
        TaskDir thread(pid, tid);
        if (!attempt(thread)) return false;
        if (used) *used = thread;
        live.remember(pid, tid);
        return true;
    };
    const pid_t known = live.find(pid);
    if (known != 0) {
        if (serves(known)) return true;
        live.forget(pid);
    }
    OtherThreads threads(proc_fd, pid, alone);
    for (pid_t tid = threads.next(); tid != 0; tid = threads.next())
        if (tid != known && serves(tid)) return true;
    errno = ENOENT;
    return false;
}

/// Calls `attempt(dir)` with the process's own directory and, where that fails with ENOENT
/// because its first thread ended, with the directory of its other threads
/// (`through_other_threads`). True with the directory that served in `used`; false with errno
/// set otherwise.
template <class Attempt>
bool through_live_task(int proc_fd, pid_t pid, LiveThreads& live, Attempt&& attempt,
                       TaskDir* used = nullptr) {
    TaskDir own(pid);
    if (attempt(own)) {
        if (used) *used = own;
        return true;
    }
    if (errno != ENOENT) return false;
    return through_other_threads(proc_fd, pid, live, attempt, used);
}

}  // namespace platform
