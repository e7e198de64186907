#include "platform/proc_task.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

}  // namespace

std::optional<std::string> read_link(int dir_fd, const char* link) {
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

std::vector<pid_t> other_threads(int proc_fd, pid_t pid, std::size_t most, bool* alone) {
    std::vector<pid_t> tids;
    TaskDir dir(pid);
    // The link count of the task directory is two plus the number of threads: one stat tells a
    // kernel thread, whose exe link fails the same way, from a process with threads left.
    struct stat st;
    if (::fstatat(proc_fd, dir.at("task"), &st, 0) != 0) return tids;
    if (st.st_nlink <= 3) {
        if (alone) *alone = true;
        return tids;
    }
    int fd;
    do {
        fd = ::openat(proc_fd, dir.at("task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return tids;
    std::unique_ptr<DIR, int (*)(DIR*)> threads(::fdopendir(fd), &::closedir);
    if (!threads) {
        ::close(fd);
        return tids;
    }
    while (tids.size() < most) {
        const dirent* entry = ::readdir(threads.get());
        if (entry == nullptr) break;
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid <= 0 || tid > INT_MAX || tid == pid)
            continue;
        tids.push_back(static_cast<pid_t>(tid));
    }
    return tids;
}

}  // namespace platform
