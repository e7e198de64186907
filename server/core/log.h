#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// The server's text log: one line per event, written whole and flushed at once.
//
// Every text handed to the log is escaped first: control bytes (0x00-0x1F and 0x7F) become
// "\xNN", so a program name, a path or a login name sent by a client can never start a line of
// its own or rewrite one. Writes are serialised by the log's own mutex, so any thread may log.
//
// The file is bounded on disk: a line that would take it past its size limit first moves it
// aside to the one older file, its path with ".1" added (replacing the one before), and starts
// a new file at the path. The last line of the older file and the first line of the new one say
// so. Where it cannot be moved aside or started anew, the file is emptied instead, and says why.
class server_log {
  public:
    // The size limit unless `set_size_limit` gives another: 10 MiB.
    static constexpr std::uint64_t default_size_limit = std::uint64_t{10} << 20;
    // The smallest limit taken: a smaller one would move the log aside at almost every line.
    static constexpr std::uint64_t min_size_limit = 4096;

    server_log();
    ~server_log();
    server_log(const server_log&) = delete;
    server_log& operator=(const server_log&) = delete;

    // Opens the file for appending (created 0644 when missing), without following a symbolic
    // link, close-on-exec so no child inherits it, and only when it is a regular file. On
    // failure the log stays closed, every write does nothing, and `open_error` tells why.
    // Returns whether the file is open.
    bool open_file(const std::string& path);
    // Why the last `open_file` failed (empty after a success).
    std::string open_error() const;

    // Sets the size past which the file is moved aside (at least min_size_limit).
    void set_size_limit(std::uint64_t bytes);
    // The path of the older file that the log is moved aside to.
    static std::string older_path(const std::string& path) { return path + ".1"; }

    // Sends the lines to an in-memory buffer instead of a file; read it back with `captured`.
    // Meant for tests.
    void capture();

    // The lines written since `capture`, or an empty string when not capturing.
    std::string captured() const;

    // Closes the file or the capture buffer; later writes do nothing.
    void close();

    // True while lines reach a file or the capture buffer.
    bool is_open() const;

    // Writes the escaped text and a line break, then flushes.
    void line(std::string_view text);

    // Writes `log_time_prefix()` followed by the escaped text and a line break, then flushes.
    void timed_line(std::string_view text);

  private:
    void write_locked(std::string_view prefix, std::string_view text);
    // Moves the file aside and starts a new one, or empties it. Under mutex_, with a file open.
    void move_aside_locked();
    // Writes `whole` to the open file and counts it. Under mutex_.
    void append_locked(const std::string& whole);

    mutable std::mutex mutex_;
    int fd_ = -1;             // guarded by mutex_
    std::string path_;        // guarded by mutex_: the file's path, while one is open
    std::uint64_t size_ = 0;  // guarded by mutex_: the open file's size as far as known
    std::uint64_t size_limit_ = default_size_limit;  // guarded by mutex_
    bool capturing_ = false;                         // guarded by mutex_
    std::string captured_;                           // guarded by mutex_
    std::string open_error_;                         // guarded by mutex_
};

// The one server log. Closed until the server opens it at start-up. It lives in a namespace so
// that its symbol is not GLib's function of the same name: a test that links the server beside
// the client's toolkit would otherwise hand GLib's log calls this object.
namespace server_globals {
extern server_log g_log;
}  // namespace server_globals
using server_globals::g_log;

// Returns the text with every control byte (0x00-0x1F, 0x7F) replaced by "\xNN" (two upper-case
// hex digits). Other bytes, including non-ASCII ones, pass unchanged.
std::string escape_log_text(std::string_view text);

// The prefix of time-stamped log lines for the given local time, for example
// "[ 2027-Mar-01 00:00:09 ] ". A time that is not a plain date-time gives "[ <special> ] ".
std::string log_time_prefix(const boost::posix_time::ptime& local_now);

// The prefix for the current local time, read from the log's time source.
std::string log_time_prefix();

// Replaces the time source of `log_time_prefix()` (the machine's local clock by default), so
// tests can pin the time. An empty function restores the default. Not for use while other
// threads log.
void set_log_time_source(std::function<boost::posix_time::ptime()> now);

// One kind of line of ours that a connection without the login can cause as often as it likes
// (a bad request, a failed one): at most `per_minute` of them reach the log in a minute, and of
// the rest one line tells how many there were once their minute is over, for example
// "... and 81,735 more bad requests in the last minute". The count is written by the next such
// line or by `tick_log_rate_limits`, which the main cycle calls at every pass, so it comes even
// when no further line does. Any thread may use it.
class log_rate_limit {
  public:
    using clock_fn = std::function<std::chrono::steady_clock::time_point()>;

    // `what` names the lines in the count ("bad requests"). `now` replaces the steady clock in
    // tests. Registers itself for `tick_log_rate_limits` until it goes.
    log_rate_limit(server_log& log, std::string what, unsigned per_minute = 10, clock_fn now = {});
    ~log_rate_limit();
    log_rate_limit(const log_rate_limit&) = delete;
    log_rate_limit& operator=(const log_rate_limit&) = delete;

    // Writes the line (as server_log::line) unless `per_minute` lines were written in this
    // minute already; then counts it.
    void line(std::string_view text);
    // The same for a line with the time prefix (as server_log::timed_line).
    void timed_line(std::string_view text);

    // Writes the count of the lines held back once their minute is over. Costs one atomic load
    // while none is held back.
    void tick();

  private:
    std::chrono::steady_clock::time_point now() const;
    // Writes through `write` when the minute has room for the line, else counts it.
    void take(const std::function<void()>& write);
    // Ends the minute that began at window_start_ when it is over. Under mutex_.
    void roll_locked(std::chrono::steady_clock::time_point now);

    server_log& log_;
    const std::string what_;
    const unsigned per_minute_;
    const clock_fn clock_;

    std::mutex mutex_;
    bool started_ = false;                                // guarded by mutex_
    std::chrono::steady_clock::time_point window_start_;  // guarded by mutex_
    unsigned written_ = 0;                                // guarded by mutex_
    std::uint64_t held_ = 0;                              // guarded by mutex_
    std::atomic<bool> holding_{false};  // held_ > 0; read without mutex_ by tick()
};

// `tick` of every log_rate_limit that exists. Called by the main cycle at every pass.
void tick_log_rate_limits();

// The number with a comma between each group of three digits: 81735 gives "81,735".
std::string with_thousands_separators(std::uint64_t number);
