#include "platform/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <vector>

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueFd::close_now() {
    const int fd = release();
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
}

UniqueFd open_file(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

ssize_t read_some(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

int write_all(int fd, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd, next, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (done == 0) return EIO;
        next += done;
        size -= static_cast<std::size_t>(done);
    }
    return 0;
}

int sync_file(int fd) {
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

int sync_folder(const std::string& folder) {
    const UniqueFd fd = open_file(folder, O_RDONLY | O_DIRECTORY);
    if (!fd.valid()) return errno;
    return sync_file(fd.get());
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
    struct stat st;
    int rc;
    do {
        rc = ::stat(path.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

UniqueFd open_regular_file(const std::string& path) {
    // O_NONBLOCK so that opening a FIFO without a writer returns at once; fstat then refuses it.
    UniqueFd fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd.valid()) return fd;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

UniqueFd open_in_root(int root, const std::string& path, int flags) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT;
    long fd;
    int tries = 0;
    do {
        fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof(how));
        // EAGAIN: a rename elsewhere raced the walk, which the kernel will not vouch for.
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 16)));
    return UniqueFd(static_cast<int>(fd));
}

bool raise_descriptor_limit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur == limit.rlim_max) return true;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::size_t descriptor_budget() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    return soft >= 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
}

namespace {

// Symbolic links followed on one walk before it gives up, as the kernel's own limit.
constexpr int k_max_links = 40;

// lstat(2) of `path`, walked from `root` where it is an open folder.
int status_of(int root, const std::string& path, struct stat* st) {
    if (root < 0) return ::lstat(path.c_str(), st);
    const UniqueFd fd = open_in_root(root, path, O_PATH | O_NOFOLLOW);
    return fd.valid() ? ::fstat(fd.get(), st) : -1;
}

// readlink(2) of `path`, walked from `root` where it is an open folder.
ssize_t link_of(int root, const std::string& path, char* target, std::size_t size) {
    if (root < 0) return ::readlink(path.c_str(), target, size);
    const UniqueFd fd = open_in_root(root, path, O_PATH | O_NOFOLLOW);
    return fd.valid() ? ::readlinkat(fd.get(), "", target, size) : -1;
}

bool held_by(const struct stat& st, uid_t owner) {
    return st.st_uid == 0 || st.st_uid == owner;
}

bool writable_by_others(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

bool only_owner_can_change(const std::string& path, uid_t owner, int root) {
    if (path.empty() || path.front() != '/') return false;
    // The components still to walk, the next one last; the folder walked so far and its status.
    std::vector<std::string> rest;
    auto push_components = [&rest](const std::string& p) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= p.size()) {
            const std::size_t end = p.find('/', start);
            const std::string part =
                p.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!part.empty() && part != ".") parts.push_back(part);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        rest.insert(rest.end(), parts.rbegin(), parts.rend());
    };
    push_components(path);
    std::string folder = "/";
    struct stat folder_st;
    if (status_of(root, "/", &folder_st) != 0 || !held_by(folder_st, owner) ||
        writable_by_others(folder_st))
        return false;
    int links = 0;
    while (!rest.empty()) {
        const std::string part = std::move(rest.back());
        rest.pop_back();
        if (part == "..") {
            if (folder == "/") continue;
            const std::size_t slash = folder.find_last_of('/', folder.size() - 2);
            folder = folder.substr(0, slash + 1);
            if (status_of(root, folder, &folder_st) != 0) return false;
            continue;
        }
        const std::string next = folder + part;
        struct stat st;
        if (status_of(root, next, &st) != 0) return false;
        // An entry of a folder that others may write to is safe from them only in a sticky
        // folder, and only when it belongs to root or the owner.
        if (writable_by_others(folder_st) &&
            ((folder_st.st_mode & S_ISVTX) == 0 || !held_by(st, owner)))
            return false;
        if (!held_by(st, owner)) return false;
        if (S_ISLNK(st.st_mode)) {
            if (++links > k_max_links) return false;
            char target[PATH_MAX];
            const ssize_t n = link_of(root, next, target, sizeof(target));
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) return false;
            if (target[0] == '/') {
                folder.resize(1);  // "/"
                if (status_of(root, "/", &folder_st) != 0) return false;
            }
            push_components(std::string(target, static_cast<std::size_t>(n)));
            continue;
        }
        if (rest.empty()) return !writable_by_others(st);
        // The folder's own entries are judged as the walk reaches them.
        if (!S_ISDIR(st.st_mode)) return false;
        folder = next + "/";
        folder_st = st;
    }
    return false;
}

}  // namespace platform
