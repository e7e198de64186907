/*
 * Looks at paths as the system's mount namespace sees them. A mount namespace is known by the
 * device and inode of /proc/<pid>/ns/mnt. SystemFiles compares the first process's namespace with
 * its own once, when it is built. When they differ, it keeps an O_PATH descriptor of /proc/1/root
 * and resolves each path beneath it; otherwise it calls the plain platform functions.
 * system_files() builds the one instance over /proc.
 */
#include "platform/system_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/proc_task.h"

namespace platform {
namespace {

// A negative dir_fd gives nullopt. fstatat follows the link, so the device and inode are those of
// the namespace itself, not of the link.
std::optional<MountNamespace> namespace_at(int dir_fd, const char* link) {
    struct stat st;
    if (dir_fd < 0 || ::fstatat(dir_fd, link, &st, 0) != 0) return std::nullopt;
    return MountNamespace(st.st_dev, st.st_ino);
}

}  // namespace

std::optional<MountNamespace> system_mount_namespace(int proc_fd) {
    // The first process's namespace cannot be read by an ordinary user, so this process's own is
    // used instead.
    if (const auto first = namespace_at(proc_fd, "1/ns/mnt")) return first;
    return namespace_at(proc_fd, "self/ns/mnt");
}

SystemFiles::SystemFiles(const std::string& proc_root) {
    const UniqueFd proc = open_file(proc_root, O_RDONLY | O_DIRECTORY);
    const auto first = namespace_at(proc.get(), "1/ns/mnt");
    const auto own = namespace_at(proc.get(), "self/ns/mnt");
    // In the first process's namespace, or unable to tell: the paths are this process's own.
    if (!first || !own || *first == *own) return;
    // Retried only on EINTR. Any other failure leaves root_ invalid, so paths are used as written.
    int fd;
    do {
        fd = ::openat(proc.get(), "1/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    root_ = UniqueFd(fd);
}

UniqueFd SystemFiles::open_regular_file(const std::string& path) const {
    if (!root_.valid()) return platform::open_regular_file(path);
    // O_NONBLOCK so that opening a FIFO without a writer returns at once; fstat then refuses it.
    UniqueFd fd = open_in_root(root_.get(), path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    // A failed open or fstat, or anything but a regular file, gives an empty descriptor.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

std::optional<FileIdentity> SystemFiles::regular_file_identity(const std::string& path) const {
    if (!root_.valid()) return platform::regular_file_identity(path);
    // O_PATH needs no read permission on the file, and fstat still works through it.
    const UniqueFd fd = open_in_root(root_.get(), path, O_PATH);
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identity_of(st);
}

bool SystemFiles::only_owner_can_change(const std::string& path, uid_t owner) const {
    return platform::only_owner_can_change(path, owner, root_.get());
}

const SystemFiles& system_files() {
    // A function-local static is built once, and C++ makes that first construction thread-safe.
    static const SystemFiles files;
    return files;
}

}  // namespace platform
