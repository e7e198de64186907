#include "client/proxy/instance_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The home folder of the account, for a process started without $HOME.
std::string account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr)
        return "";
    return found->pw_dir;
}

std::string joined(const std::string& folder, const char* name) {
    return folder + (folder.back() == '/' ? "" : "/") + name;
}

}  // namespace

std::string instance_lock_path(const std::string& runtime_dir, const std::string& home) {
    // A relative value means nothing, as whoever set it cannot know our working folder.
    if (!runtime_dir.empty() && runtime_dir.front() == '/')
        return joined(runtime_dir, kInstanceLockName);
    if (!home.empty() && home.front() == '/') return joined(home, kInstanceLockName);
    return "";
}

std::string instance_lock_path_from_environment() {
    std::string home = variable("HOME");
    if (home.empty()) home = account_home();
    return instance_lock_path(variable("XDG_RUNTIME_DIR"), home);
}

instance_lock::instance_lock(const std::string& path) {
    if (path.empty()) return;
    // Never through a link, and never blocking on a FIFO put in the file's place.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK;
    platform::UniqueFd fd = platform::open_file(path, O_RDWR | O_CREAT | kFlags, 0600);
    // A lock file that is there but not writable still takes a lock when opened for reading.
    if (!fd.valid() && (errno == EACCES || errno == EROFS))
        fd = platform::open_file(path, O_RDONLY | kFlags);
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        fd_ = std::move(fd);
        result_ = outcome::held;
    } else if (errno == EWOULDBLOCK) {
        result_ = outcome::another_running;
    }
}
