/*
 * Takes an exclusive flock on the lock file so that a second server on the same installation is
 * refused at start-up. The constructor opens the file without following a link, falling back to
 * read-only when writing is refused. It checks that the file is regular and tries the lock without
 * waiting. On success the descriptor stays in fd_ until the destructor closes it, which ends the
 * lock.
 */
#include "server/service/installation_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "server/core/log.h"
#include "server/service/server_process.h"

namespace {

// Retries on EINTR. O_NONBLOCK keeps a FIFO in the file's place from making the open wait.
int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

[[noreturn]] void refuse(const std::string& message) {
    g_log.line(message);
    throw startup_error(message, 1);
}

}  // namespace

installation_lock::installation_lock(const std::string& path) {
    int fd = open_retrying(path, O_RDWR | O_CREAT, 0600);
    // A lock file that is there but not writable still takes a lock when opened for reading.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open_retrying(path, O_RDONLY);
    if (fd < 0) {
        const int err = errno;
        // Returns with fd_ still -1, so the destructor closes nothing.
        if (err == ENOENT || err == ENOTDIR || err == EACCES || err == EROFS) return;
        refuse("Error found: Can't lock the installation (" + platform::error_text(err, path) +
               ")");
    }
    std::string failure;
    struct stat info {};
    // Stays -1 when fstat fails or the file is not regular, so those cases take the failure
    // message.
    int locked = -1;
    if (::fstat(fd, &info) != 0) {
        failure = platform::error_text(errno, path);
    } else if (!S_ISREG(info.st_mode)) {
        failure = path + ": not a regular file";
    } else {
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        // EWOULDBLOCK leaves failure empty, and that is what is reported as another server
        // running.
        if (locked != 0 && errno != EWOULDBLOCK) failure = platform::error_text(errno, path);
    }
    if (locked == 0) {
        fd_ = fd;
        return;
    }
    ::close(fd);
    if (failure.empty()) refuse("Error found: another server is running on this installation");
    refuse("Error found: Can't lock the installation (" + failure + ")");
}

installation_lock::~installation_lock() {
    if (fd_ >= 0) ::close(fd_);
}
