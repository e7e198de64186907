#include "server/service/default_login.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>

#include "platform/error.h"
#include "platform/file.h"
#include "server/core/log.h"

namespace {

constexpr size_t max_file_size = 4096;
// 18 bytes are 24 characters of base64, without padding.
constexpr size_t password_bytes = 18;

// Closes the descriptor when the reader leaves, whichever way.
class fd_guard {
  public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Takes one line off the front of `text`; the line break and a CR before it are dropped.
// Returns nothing when no line break is left and the rest is empty.
std::optional<std::string> take_line(std::string& text) {
    if (text.empty()) return std::nullopt;
    size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    text.erase(0, end == std::string::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A new password: random bytes from the kernel in base64, with '/' and '+' replaced so that it is
// easy to type. Throws std::runtime_error when the kernel gives no random bytes.
std::string new_password() {
    unsigned char bytes[password_bytes];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(platform::error_text(errno, "random bytes"));
        got += static_cast<size_t>(n);
    }
    using namespace boost::archive::iterators;
    using to_base64 = base64_from_binary<transform_width<const unsigned char*, 6, 8>>;
    std::string password(to_base64(bytes), to_base64(bytes + sizeof bytes));
    std::replace(password.begin(), password.end(), '/', 'x');
    std::replace(password.begin(), password.end(), '+', 'y');
    std::fill(std::begin(bytes), std::end(bytes), 0);
    return password;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Errors of a filesystem that has no hard links (vfat, some network shares).
bool no_hard_links(int err) {
    return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP;
}

// Errors of a filesystem or kernel that cannot rename without replacing.
bool no_exclusive_rename(int err) {
    return err == EINVAL || err == ENOSYS || no_hard_links(err);
}

// Creates `path` exclusively (never through a link), owner-only whatever the umask, and writes
// `text` whole and synced. 0 or the errno value; on a failure after the creation the file is
// removed again, since nobody else's file can be there.
int write_new_file(const std::string& path, const std::string& text) {
    platform::UniqueFd fd =
        platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd.valid()) return errno;
    int err = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
    if (err == 0) err = platform::write_all(fd.get(), text.data(), text.size());
    if (err == 0) err = platform::sync_file(fd.get());
    const int closed = fd.close_now();
    if (err == 0) err = closed;
    if (err != 0) ::unlink(path.c_str());
    return err;
}

// Puts `text` at `path` without ever replacing a file there: written whole to `temp`, then a
// hard link, or where the filesystem has no hard links an exclusive rename, so that a crash
// leaves no partial file under `path`. Where the rename is refused as well, `path` itself is
// created exclusively and written with one write; a crash in that moment can leave it empty or
// cut short, and the reader refuses an empty or one-line file and the log names it. Returns 0,
// EEXIST when a file of that name exists, or the errno value of the failure with `failed_on`
// naming what it failed on.
int place_without_replacing(const std::string& text, const std::string& temp,
                            const std::string& path, std::string& failed_on) {
    // A leftover of an interrupted start is removed first, so that the exclusive create below
    // never writes through a file or link that someone else placed there.
    failed_on = temp;
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errno;
    if (int err = write_new_file(temp, text); err != 0) return err;

    failed_on = path;
    if (::link(temp.c_str(), path.c_str()) == 0) {
        ::unlink(temp.c_str());
        return 0;
    }
    int err = errno;
    if (no_hard_links(err)) {
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        err = errno;
        if (no_exclusive_rename(err)) {
            ::unlink(temp.c_str());
            return write_new_file(path, text);
        }
    }
    ::unlink(temp.c_str());
    return err;
}

// What stands in the way of making the file at `failed_on` (in `folder`) after the error `err`,
// and how to clear it.
std::string obstacle(int err, const std::string& failed_on, const std::string& folder) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            return "the server may not write in " + folder + ": make it writable";
        case ENOENT:
        case ENOTDIR:
            return "the folder " + folder + " does not exist: make it";
        case EISDIR:
        case EEXIST:
        case ENOTEMPTY:
        case ELOOP:
            return failed_on + " is in the way: remove it";
        default:
            return "clear what the line above names";
    }
}

}  // namespace

std::string default_login_remedy(const std::string& path) {
    return "The first-run set-up needs the default login: remove " + path +
           " and restart the server so that a new one is made";
}

Default_Login_Made make_default_login(const std::string& path, const std::string& name,
                                      server_log& log) {
    const std::string folder = folder_of(path);
    auto fail = [&](int err, const std::string& failed_on) {
        log.line("Default login not made: " + platform::error_text(err, failed_on));
        log.line("The first-run set-up needs the default login: " +
                 obstacle(err, failed_on, folder) + ", or run " + folder_of(folder) +
                 "/bin/pladorn-make-login " + folder + "; then restart the server");
        return Default_Login_Made::failed;
    };
    std::string text;
    try {
        text = name + "\n" + new_password() + "\n";
    } catch (const std::runtime_error& e) {
        log.line(std::string("Default login not made: ") + e.what());
        return Default_Login_Made::failed;
    }
    std::string failed_on;
    const int err = place_without_replacing(text, path + ".new", path, failed_on);
    std::fill(text.begin(), text.end(), '\0');
    if (err == EEXIST && failed_on == path) return Default_Login_Made::kept;
    if (err != 0) return fail(err, failed_on);
    // The new name reaches the disk with its folder. Where that fails the login works all the
    // same, but a crash may take it away; this server, or the next, then makes a new one.
    const int synced = platform::sync_folder(folder);
    log.line("Default administrator login made at " + path);
    if (synced != 0) {
        log.line("Warning: " + platform::error_text(synced, "cannot sync the folder " + folder) +
                 "; a crash before it reaches the disk may take the default login away, and a "
                 "new one is then made at the next start");
    }
    return Default_Login_Made::made;
}

std::optional<Default_Login> read_default_login(const std::string& path, server_log& log) {
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        if (errno == ENOENT) return std::nullopt;
        log.line("Default login not read: " + platform::error_text(errno, path));
        return std::nullopt;
    }
    fd_guard fd(raw);

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        log.line("Default login not read: " + platform::error_text(errno, path));
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        log.line("Default login not read: " + path + " is not a regular file");
        return std::nullopt;
    }
    if (info.st_mode & (S_IRGRP | S_IROTH)) {
        log.line("Warning: " + path +
                 " can be read by other users; make it readable by its owner only (chmod 600)");
    }
    if (static_cast<size_t>(info.st_size) > max_file_size) {
        log.line("Default login not read: " + path + " is longer than 4096 bytes");
        return std::nullopt;
    }

    std::string text;
    char buffer[1024];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            log.line("Default login not read: " + platform::error_text(errno, path));
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > max_file_size) {
            log.line("Default login not read: " + path + " is longer than 4096 bytes");
            return std::nullopt;
        }
    }

    std::optional<std::string> name = take_line(text);
    std::optional<std::string> password = take_line(text);
    if (!name || !password || name->empty() || password->empty()) {
        log.line("Default login not read: " + path +
                 " must hold the login name and the password on two lines");
        return std::nullopt;
    }
    return Default_Login{std::move(*name), std::move(*password)};
}
