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

}  // namespace

std::string default_login_remedy(const std::string& path) {
    return "The first-run set-up needs the default login: remove " + path +
           " and restart the server so that a new one is made";
}

Default_Login_Made make_default_login(const std::string& path, const std::string& name,
                                      server_log& log) {
    const std::string temp = path + ".new";
    auto fail = [&](const std::string& why) {
        ::unlink(temp.c_str());
        log.line("Default login not made: " + why);
        log.line(default_login_remedy(path));
        return Default_Login_Made::failed;
    };
    std::string text;
    try {
        text = name + "\n" + new_password() + "\n";
    } catch (const std::runtime_error& e) {
        return fail(e.what());
    }
    // A leftover of an interrupted start is removed first, so that the exclusive create below
    // never writes through a file or link that someone else placed there.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        return fail(platform::error_text(errno, temp));
    platform::UniqueFd fd =
        platform::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd.valid()) return fail(platform::error_text(errno, temp));
    // The mode asked for at creation is narrowed by the umask; the file's is exactly this.
    if (::fchmod(fd.get(), 0600) != 0) return fail(platform::error_text(errno, temp));
    int err = platform::write_all(fd.get(), text.data(), text.size());
    std::fill(text.begin(), text.end(), '\0');
    if (err == 0) err = platform::sync_file(fd.get());
    if (err != 0) return fail(platform::error_text(err, temp));
    if ((err = fd.close_now()) != 0) return fail(platform::error_text(err, temp));
    // A link, unlike a rename, never replaces a file that appeared meanwhile.
    if (::link(temp.c_str(), path.c_str()) != 0) {
        if (errno != EEXIST) return fail(platform::error_text(errno, temp + " -> " + path));
        ::unlink(temp.c_str());
        return Default_Login_Made::kept;
    }
    ::unlink(temp.c_str());
    platform::sync_folder(folder_of(path));
    log.line("Default administrator login made at " + path);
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
