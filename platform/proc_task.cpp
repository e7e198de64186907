/*
 * Reads what /proc tells about a process and its threads. read_link returns a link's target with
 * the deleted suffix taken off. LiveThreads keeps, under a mutex, the thread that last served each
 * pid. OtherThreads lists a task directory, opening it only where a stat shows more than one
 * thread.
 */
#include "platform/proc_task.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

}  // namespace

std::optional<std::string> read_link(int dir_fd, const char* link) {
    // One byte beyond PATH_MAX: readlinkat truncates silently, so a result that fills the whole
    // buffer may be a cut path and is refused with ENAMETOOLONG.
    std::array<char, PATH_MAX + 1> buffer;
    const ssize_t n = ::readlinkat(dir_fd, link, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) >= buffer.size()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    std::string_view exe(buffer.data(), static_cast<std::size_t>(n));
    if (exe.ends_with(kDeletedSuffix)) exe.remove_suffix(kDeletedSuffix.size());
    return std::string(exe);
}

pid_t LiveThreads::find(pid_t pid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = tids_.find(pid);
    return it == tids_.end() ? 0 : it->second;
}

void LiveThreads::remember(pid_t pid, pid_t tid) {
    std::lock_guard<std::mutex> lock(mutex_);
    tids_[pid] = tid;
}

void LiveThreads::forget(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    tids_.erase(pid);
}

void LiveThreads::keep_only(const std::vector<ProcessInfo>& listed) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each remembered pid is found by binary search in `listed`, which needs its ascending order;
    // a pid not found there is erased.
    std::erase_if(tids_, [&](const auto& item) {
        const auto it = std::lower_bound(
            listed.begin(), listed.end(), item.first,
            [](const ProcessInfo& process, pid_t pid) { return process.pid < pid; });
        return it == listed.end() || it->pid != item.first;
    });
}

OtherThreads::OtherThreads(int proc_fd, pid_t pid, bool* alone) : pid_(pid) {
    TaskDir dir(pid);
    // The link count of the task directory is two plus the number of threads: one stat tells a
    // kernel thread, whose exe link fails the same way, from a process with threads left.
    struct stat st;
    if (::fstatat(proc_fd, dir.at("task"), &st, 0) != 0) return;
    // Three links means one thread, so there is nothing to walk. A process with its first thread
    // and one more gives four.
    if (st.st_nlink <= 3) {
        if (alone) *alone = true;
        return;
    }
    int fd;
    do {
        fd = ::openat(proc_fd, dir.at("task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    threads_ = ::fdopendir(fd);
    // fdopendir takes the descriptor only on success, so it is closed here on failure, and next()
    // then returns 0.
    if (threads_ == nullptr) ::close(fd);
}

OtherThreads::~OtherThreads() {
    if (threads_ != nullptr) ::closedir(threads_);
}

pid_t OtherThreads::next() {
    while (threads_ != nullptr) {
        const dirent* entry = ::readdir(threads_);
        if (entry == nullptr) break;
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        // Skips entries that are not plain positive numbers, such as "." and "..", and the first
        // thread, whose tid equals the pid.
        if (end == entry->d_name || *end != '\0' || tid <= 0 || tid > INT_MAX || tid == pid_)
            continue;
        return static_cast<pid_t>(tid);
    }
    return 0;
}

}  // namespace platform
