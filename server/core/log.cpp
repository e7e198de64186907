#include "server/core/log.h"

#include <fstream>
#include <ostream>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/clock.h"

server_log g_log;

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
server_log::~server_log() = default;

bool server_log::open_file(const std::string& path) {
    auto file = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::app);
    std::lock_guard lock(mutex_);
    capturing_ = false;
    if (!file->is_open()) {
        out_.reset();
        return false;
    }
    out_ = std::move(file);
    return true;
}

void server_log::capture() {
    std::lock_guard lock(mutex_);
    out_ = std::make_unique<std::ostringstream>();
    capturing_ = true;
}

std::string server_log::captured() const {
    std::lock_guard lock(mutex_);
    if (!capturing_ || !out_) return {};
    return static_cast<std::ostringstream&>(*out_).str();
}

void server_log::close() {
    std::lock_guard lock(mutex_);
    out_.reset();
    capturing_ = false;
}

bool server_log::is_open() const {
    std::lock_guard lock(mutex_);
    return out_ != nullptr;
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
    if (!out_) return;
    out_->write(whole.data(), static_cast<std::streamsize>(whole.size()));
    out_->flush();
}
