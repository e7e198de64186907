#include "server/service/default_login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "server/core/log.h"

namespace {

constexpr size_t max_file_size = 4096;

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

}  // namespace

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
