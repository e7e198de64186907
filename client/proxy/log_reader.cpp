#include "client/proxy/log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/error.h"

namespace {

// Closes the descriptor on every way out.
class fd_guard {
  public:
    explicit fd_guard(int fd) : fd_(fd) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

capped_text failure(const std::string& path, const std::string& reason) {
    capped_text result;
    result.error = path + ": " + reason;
    return result;
}

// Reads up to `count` bytes at `offset`; stops early at the end of the file or at a read error
// (the bytes before it are kept, as a partly read log is better than none).
std::string read_at(int fd, off_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n =
            ::pread(fd, bytes.data() + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

std::string normalize_text_lines(std::string bytes) {
    // In place: the write position never passes the read position.
    std::size_t out = 0;
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (c == '\0') continue;
        if (c == '\r' && i + 1 < n && bytes[i + 1] == '\n') continue;
        bytes[out++] = c;
    }
    bytes.resize(out);
    if (!bytes.empty() && bytes.back() != '\n') bytes.push_back('\n');
    return bytes;
}

capped_text read_text_file_capped(const std::string& path, std::size_t max_bytes, bool tail) {
    if (path.empty()) return failure(path, "no file name");
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever. A regular file
    // ignores the flag.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failure(path, platform::error_text(errno));
    const fd_guard guard(fd);

    struct stat st {};
    if (::fstat(fd, &st) != 0) return failure(path, platform::error_text(errno));
    if (!S_ISREG(st.st_mode)) return failure(path, "not a regular file");

    const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    capped_text result;
    result.truncated = size > max_bytes;
    if (!result.truncated) {
        // The file may grow while it is read: never more than the cap all the same.
        result.text = read_at(fd, 0, std::min(size, max_bytes));
    } else if (tail) {
        // One byte before the window tells whether it starts at a line boundary.
        const std::size_t start = size - max_bytes;
        std::string bytes = read_at(fd, static_cast<off_t>(start - 1), max_bytes + 1);
        const std::size_t nl = bytes.find('\n');
        bytes.erase(0, nl == std::string::npos ? bytes.size() : nl + 1);
        result.text = std::move(bytes);
    } else {
        std::string bytes = read_at(fd, 0, max_bytes);
        const std::size_t nl = bytes.rfind('\n');
        bytes.resize(nl == std::string::npos ? 0 : nl + 1);
        result.text = std::move(bytes);
    }
    result.text = normalize_text_lines(std::move(result.text));
    return result;
}
