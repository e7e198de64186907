#include "platform/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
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

namespace {

// A file's pages mapped for reading, never written; unmapped on destruction.
class ReadMapping {
  public:
    ReadMapping(int fd, std::uint64_t offset, std::size_t length) : length_(length) {
        void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
        if (at != MAP_FAILED) {
            at_ = static_cast<std::uint8_t*>(at);
            // A page read through the mapping is faulted in alone: no readahead around it.
            ::madvise(at_, length_, MADV_RANDOM);
        }
    }
    ~ReadMapping() { unmap(); }
    ReadMapping(const ReadMapping&) = delete;
    ReadMapping& operator=(const ReadMapping&) = delete;

    bool valid() const { return at_ != nullptr; }
    // Which pages the page cache holds now, one byte each (bit 0); none where it cannot tell.
    std::vector<unsigned char> resident(std::size_t pages) const {
        std::vector<unsigned char> in(pages, 0);
        if (::mincore(at_, length_, in.data()) != 0) std::fill(in.begin(), in.end(), 0);
        return in;
    }
    // Copies the page at `offset` within the mapping. Through process_vm_readv, so that a page
    // past the file's end (the file cut short meanwhile) fails with EFAULT instead of raising
    // SIGBUS. The count copied, or -1.
    ssize_t copy(std::uint8_t* to, std::size_t offset, std::size_t size) const {
        const struct iovec local { to, size };
        const struct iovec remote { at_ + offset, size };
        ssize_t n;
        do {
            n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    void unmap() {
        if (at_ != nullptr) ::munmap(at_, length_);
        at_ = nullptr;
    }

  private:
    std::uint8_t* at_ = nullptr;
    std::size_t length_;
};

struct FreeAligned {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace

ssize_t read_without_trace(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    // Never past the file's end: a copy from the mapping would give the zeros of its last page.
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    if (offset >= file_size) return 0;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, file_size - offset));
    if (size == 0) return 0;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (file_size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - page) {
        errno = EINVAL;
        return -1;
    }
    // Whole pages: the unit of the page cache, and aligned as O_DIRECT needs on every file
    // system whose blocks are no larger than a page.
    const std::uint64_t first = offset / page * page;
    const std::uint64_t end = (offset + size + page - 1) / page * page;
    const std::size_t length = end - first;
    const std::size_t pages = length / page;

    ReadMapping mapping(fd, first, length);
    if (!mapping.valid()) return -1;
    const std::vector<unsigned char> before = mapping.resident(pages);
    std::unique_ptr<std::uint8_t, FreeAligned> bounce(
        static_cast<std::uint8_t*>(std::aligned_alloc(page, length)));
    if (!bounce) {
        errno = ENOMEM;
        return -1;
    }
    // A fresh open of the same file, so that O_DIRECT touches no descriptor of the caller's.
    UniqueFd direct = open_file("/proc/self/fd/" + std::to_string(fd), O_RDONLY | O_DIRECT);
    // A file system that reads through the cache all the same then reads no more than asked.
    if (direct.valid()) ::posix_fadvise(direct.get(), 0, 0, POSIX_FADV_RANDOM);

    // Page by page: a cached page is copied from the cache, which neither reads ahead nor writes
    // a dirty page back (an O_DIRECT read would write it back, and its owner sees which pages
    // are dirty); one not cached is read past the cache.
    std::size_t got = 0;
    int error = 0;
    for (std::size_t i = 0; i < pages; ++i) {
        std::uint8_t* to = bounce.get() + i * page;
        ssize_t n = -1;
        bool from_cache = (before[i] & 1) != 0 || !direct.valid();
        if (!from_cache) {
            n = read_at(direct.get(), to, page, first + i * page);
            // A file system that refuses O_DIRECT (or this alignment): through the mapping, and
            // the page is dropped below.
            if (n < 0 && errno == EINVAL) {
                direct = UniqueFd();
                from_cache = true;
            }
        }
        if (from_cache) n = mapping.copy(to, i * page, page);
        if (n < 0 && errno != EFAULT) {
            error = errno;
            break;
        }
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n < static_cast<ssize_t>(page)) break;  // the file's end
    }

    // The pages that are in the cache now and were not before: a file system that read through
    // the cache for all its O_DIRECT (or the copy of a page dropped meanwhile) brought them in.
    const std::vector<unsigned char> after = mapping.resident(pages);
    mapping.unmap();  // a page still mapped is not dropped
    for (std::size_t i = 0; i < pages; ++i) {
        if ((before[i] & 1) != 0 || (after[i] & 1) == 0) continue;
        ::posix_fadvise(fd, static_cast<off_t>(first + i * page), static_cast<off_t>(page),
                        POSIX_FADV_DONTNEED);
    }

    if (error != 0) {
        errno = error;
        return -1;
    }
    const std::size_t skip = offset - first;
    if (got <= skip) return 0;
    const std::size_t n = std::min(size, got - skip);
    std::memcpy(buffer, bounce.get() + skip, n);
    return static_cast<ssize_t>(n);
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

std::optional<uid_t> file_owner(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return st.st_uid;
}

std::optional<std::string> user_name(uid_t uid) {
    std::vector<char> text(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return std::string(found->pw_name);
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
