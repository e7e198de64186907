#include "server/core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"

namespace server_globals {
server_log g_log;
}  // namespace server_globals

namespace {

std::mutex g_time_source_mutex;
std::function<boost::posix_time::ptime()> g_time_source;  // guarded by g_time_source_mutex

char hex_digit(unsigned v) {
    return static_cast<char>(v < 10 ? '0' + v : 'A' + (v - 10));
}

}  // namespace

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += hex_digit(b >> 4);
            out += hex_digit(b & 0x0F);
        } else {
            out += c;
        }
    }
    return out;
}

std::string log_time_prefix(const boost::posix_time::ptime& local_now) {
    // The simple text form of the date-time library: "2027-Mar-01 00:00:09".
    return "[ " + boost::posix_time::to_simple_string(local_now) + " ] ";
}

std::string log_time_prefix() {
    std::function<boost::posix_time::ptime()> source;
    {
        std::lock_guard lock(g_time_source_mutex);
        source = g_time_source;
    }
    return log_time_prefix(source ? source() : platform::system_clock().now());
}

void set_log_time_source(std::function<boost::posix_time::ptime()> now) {
    std::lock_guard lock(g_time_source_mutex);
    g_time_source = std::move(now);
}

server_log::server_log() = default;

server_log::~server_log() {
    close();
}

namespace {

// Opens the log file at `path` for appending, as server_log::open_file says; -1 with `failure`
// set when it cannot be, else its descriptor with `size` set.
int open_log_file(const std::string& path, std::string& failure, std::uint64_t& size) {
    // O_NONBLOCK keeps a FIFO placed at the log's name from blocking the start; it is then
    // refused as not a regular file.
    int fd =
        platform::open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644)
            .release();
    struct stat info {};
    if (fd < 0) {
        failure = platform::error_text(errno, path);
    } else if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fd = -1;
        failure = path + ": not a regular file";
    } else {
        size = static_cast<std::uint64_t>(info.st_size);
    }
    return fd;
}

}  // namespace

bool server_log::open_file(const std::string& path) {
    std::string failure;
    std::uint64_t size = 0;
    const int fd = open_log_file(path, failure, size);
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = fd >= 0 ? path : std::string();
    size_ = size;
    capturing_ = false;
    captured_.clear();
    open_error_ = std::move(failure);
    return fd_ >= 0;
}

void server_log::set_size_limit(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    size_limit_ = std::max(bytes, min_size_limit);
}

std::string server_log::open_error() const {
    std::lock_guard lock(mutex_);
    return open_error_;
}

void server_log::capture() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
    captured_.clear();
    capturing_ = true;
}

std::string server_log::captured() const {
    std::lock_guard lock(mutex_);
    return capturing_ ? captured_ : std::string();
}

void server_log::close() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
    capturing_ = false;
    captured_.clear();
}

bool server_log::is_open() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0 || capturing_;
}

void server_log::line(std::string_view text) {
    write_locked({}, text);
}

void server_log::timed_line(std::string_view text) {
    write_locked(log_time_prefix(), text);
}

void server_log::write_locked(std::string_view prefix, std::string_view text) {
    // Build the whole line first so that it reaches the stream in one write.
    std::string whole(prefix);
    whole += escape_log_text(text);
    whole += '\n';
    std::lock_guard lock(mutex_);
    if (capturing_) {
        captured_ += whole;
        return;
    }
    if (fd_ < 0) return;
    if (size_ > 0 && size_ + whole.size() > size_limit_) move_aside_locked();
    append_locked(whole);
}

void server_log::append_locked(const std::string& whole) {
    // One write per line, so lines from several threads never interleave; a short write (a
    // full disk) loses the rest of that line only.
    (void)platform::write_all(fd_, whole.data(), whole.size());
    size_ += whole.size();
}

void server_log::move_aside_locked() {
    const std::string older = older_path(path_);
    // rename replaces the older file in one step, and a link placed at either name is replaced,
    // never followed.
    std::string failure;
    if (::rename(path_.c_str(), older.c_str()) == 0) {
        // The file open now is the older one: its last line says where the log goes on.
        append_locked(log_time_prefix() +
                      escape_log_text("Log moved aside to " + older + "; it goes on in " + path_) +
                      "\n");
        std::uint64_t size = 0;
        const int fresh = open_log_file(path_, failure, size);
        if (fresh >= 0) {
            ::close(fd_);
            fd_ = fresh;
            size_ = size;
            append_locked(log_time_prefix() +
                          escape_log_text("Log begun anew; the older lines are in " + older) +
                          "\n");
            return;
        }
    } else {
        failure = platform::error_text(errno, older);
    }
    // The log cannot go on in a new file: it is emptied, so that it stays bounded on disk.
    if (::ftruncate(fd_, 0) == 0) size_ = 0;
    append_locked(log_time_prefix() +
                  escape_log_text("Log emptied: it could not be moved aside (" + failure + ")") +
                  "\n");
}

namespace {

// The limits that exist, for tick_log_rate_limits.
struct rate_limit_registry {
    std::mutex mutex;
    std::vector<log_rate_limit*> limits;  // guarded by mutex
};

rate_limit_registry& registry() {
    static rate_limit_registry instance;
    return instance;
}

constexpr std::chrono::minutes rate_window{1};

}  // namespace

std::string with_thousands_separators(std::uint64_t number) {
    std::string digits = std::to_string(number);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

log_rate_limit::log_rate_limit(server_log& log, std::string what, unsigned per_minute, clock_fn now)
    : log_(log), what_(std::move(what)), per_minute_(per_minute), clock_(std::move(now)) {
    rate_limit_registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.limits.push_back(this);
}

log_rate_limit::~log_rate_limit() {
    rate_limit_registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.limits.erase(std::remove(r.limits.begin(), r.limits.end(), this), r.limits.end());
}

std::chrono::steady_clock::time_point log_rate_limit::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void log_rate_limit::roll_locked(std::chrono::steady_clock::time_point now) {
    if (started_ && now - window_start_ < rate_window) return;
    if (held_ > 0)
        log_.line("... and " + with_thousands_separators(held_) + " more " + what_ +
                  " in the last minute");
    started_ = true;
    window_start_ = now;
    written_ = 0;
    held_ = 0;
    holding_.store(false, std::memory_order_relaxed);
}

void log_rate_limit::line(std::string_view text) {
    take([&] { log_.line(text); });
}

void log_rate_limit::timed_line(std::string_view text) {
    take([&] { log_.timed_line(text); });
}

void log_rate_limit::take(const std::function<void()>& write) {
    const auto t = now();
    std::lock_guard lock(mutex_);
    roll_locked(t);
    if (written_ < per_minute_) {
        ++written_;
        write();
        return;
    }
    ++held_;
    holding_.store(true, std::memory_order_relaxed);
}

void log_rate_limit::tick() {
    if (!holding_.load(std::memory_order_relaxed)) return;
    const auto t = now();
    std::lock_guard lock(mutex_);
    roll_locked(t);
}

void tick_log_rate_limits() {
    rate_limit_registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (log_rate_limit* limit : r.limits) limit->tick();
}
