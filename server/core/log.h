#pragma once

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
class server_log {
  public:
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

    mutable std::mutex mutex_;
    int fd_ = -1;             // guarded by mutex_
    bool capturing_ = false;  // guarded by mutex_
    std::string captured_;    // guarded by mutex_
    std::string open_error_;  // guarded by mutex_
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
