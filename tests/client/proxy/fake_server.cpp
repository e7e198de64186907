/*
 * Plays the server side of a scripted exchange for client tests: a thread accepts one loopback
 * connection and, for each Step, reads as many bytes as its expect holds, compares them and sends
 * its reply. Each mismatch, timeout or unsent reply is appended to problems_ as text, and finish
 * returns that text after joining the thread. The free functions build requests and replies with
 * the shared encoders, and operator+ joins scripts.
 */
#include "fake_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <sstream>

#include "common/encoding.h"
#include "common/record_io.h"
#include "platform/socket.h"

namespace {

// Long enough for any honest client on a loaded machine; only a broken test waits this long.
constexpr int kWaitMs = 10000;

// Prints two lowercase hex digits and a space per byte, so the bytes 0x01 0xab become "01 ab ".
std::string hex(const std::string& b) {
    std::ostringstream out;
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : b) out << digits[c >> 4] << digits[c & 15] << ' ';
    return out.str();
}

// Reads exactly n bytes; fewer when the peer closed or went silent.
std::string receive_exactly(int fd, size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
        // A peer that stays silent for kWaitMs ends the loop, and the caller sees a short result
        // as a mismatch.
        if (platform::wait_socket(fd, POLLIN, -1, kWaitMs) != platform::wait_result::ready) break;
        const size_t want = std::min(sizeof buf, n - got.size());
        const ssize_t r = platform::receive_some(fd, buf, want);
        if (r == 0) break;
        if (r < 0) {
            // EAGAIN retries the wait, while any other error stops the loop like a close.
            if (errno == EAGAIN) continue;
            break;
        }
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

bool send_all(int fd, const std::string& b) {
    size_t done = 0;
    while (done < b.size()) {
        if (platform::wait_socket(fd, POLLOUT, -1, kWaitMs) != platform::wait_result::ready)
            return false;
        const ssize_t r = platform::send_some(fd, b.data() + done, b.size() - done);
        // Both checks are needed: EAGAIN means no progress and a retry, while 0 or another error
        // fails the reply.
        if (r < 0 && errno == EAGAIN) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

std::string request(const char* command) {
    return bytes([&](mstream& s) { write_cstring(s, command); });
}

std::string status_bytes(int32_t code) {
    return bytes([&](mstream& s) { write_int32(s, code); });
}

// Port 0 lets the system pick a free port, which bound_port reads back for the client.
FakeServer::FakeServer(std::vector<Step> script) : script_(std::move(script)) {
    listen_fd_ = platform::make_listener(0, 1);
    port_ = platform::bound_port(listen_fd_);
    // The thread starts last, so listen_fd_, port_ and script_ are set before serve reads them.
    thread_ = std::thread([this] { serve(); });
}

// The join comes before the close, so serve never uses a closed listener.
FakeServer::~FakeServer() {
    if (thread_.joinable()) thread_.join();
    platform::close_socket(listen_fd_);
}

std::string FakeServer::finish() {
    if (thread_.joinable()) thread_.join();
    return problems_;
}

// Only the first connection is accepted; any later client is never served.
void FakeServer::serve() {
    if (platform::wait_socket(listen_fd_, POLLIN, -1, kWaitMs) != platform::wait_result::ready) {
        problems_ += "no client connected\n";
        return;
    }
    int fd = platform::accept_connection(listen_fd_, nullptr);
    if (fd < 0) {
        problems_ += "accept failed\n";
        return;
    }
    size_t index = 0;
    for (const Step& step : script_) {
        // A shorter read from a closed or silent client still differs from expect, so it is
        // reported as a mismatch rather than lost.
        const std::string got = receive_exactly(fd, step.expect.size());
        if (got != step.expect) {
            // Steps count from 0 in the report.
            problems_ += "step " + std::to_string(index) + ": expected " + hex(step.expect) +
                         "\n        got " + hex(got) + "\n";
            platform::close_socket(fd);
            return;
        }
        if (!send_all(fd, step.reply)) {
            problems_ += "step " + std::to_string(index) + ": reply not sent\n";
            platform::close_socket(fd);
            return;
        }
        ++index;
        // A step that closes ends serve here, so the check for bytes after the script does not
        // run.
        if (step.close_after) {
            platform::close_socket(fd);
            return;
        }
    }
    // After the script the client may only close: anything it still sends is a request the
    // script did not allow.
    std::string extra;
    char buf[4096];
    // Reads until end of stream, so the test's close of its connection is what lets the thread
    // end.
    for (;;) {
        if (platform::wait_socket(fd, POLLIN, -1, kWaitMs) != platform::wait_result::ready) {
            problems_ += "client neither closed nor sent anything after the script\n";
            break;
        }
        const ssize_t r = platform::receive_some(fd, buf, sizeof buf);
        if (r < 0 && errno == EAGAIN) continue;
        if (r <= 0) break;
        extra.append(buf, static_cast<size_t>(r));
    }
    // Bytes that arrived before the close are reported even when the client then closed cleanly.
    if (!extra.empty()) problems_ += "unexpected bytes after the script: " + hex(extra) + "\n";
    platform::close_socket(fd);
}

std::string i32(int32_t value) {
    return bytes([&](mstream& s) { write_int32(s, value); });
}

// request_ids("get programgroup", {0}) gives the command's bytes followed by i32(0).
std::string request_ids(const char* command, std::initializer_list<int32_t> ids) {
    std::string r = request(command);
    for (const int32_t id : ids) r += i32(id);
    return r;
}

std::string string_bytes(const std::string& value) {
    return bytes([&](mstream& s) { write_string(s, value); });
}

std::string rule_bytes(const rule& r) {
    return bytes([&](mstream& s) { write_rule(s, r); });
}

std::string program_bytes(const program& p) {
    return bytes([&](mstream& s) { write_program(s, p); });
}

std::string get_property_request(const std::string& key, const std::string& def) {
    return request("get property") + string_bytes(key) + string_bytes(def);
}

rule added_game_rule() {
    rule r("", period_kind::day);
    r.name = "Program rule";
    r.limits[0] = 315'360'000;
    r.used[0] = 0;
    return r;
}

// Because a is taken by value, the caller's first script is left unchanged.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ok(request("get rules count"), i32(3)) replies with status 0 followed by the value 3.
Step ok(std::string expect, std::string result) {
    return Step{std::move(expect), status_bytes(0) + result};
}

Step refuse(std::string expect, int32_t code) {
    return Step{std::move(expect), status_bytes(code)};
}

std::vector<Step> reload_steps(int32_t programs, int32_t rules, int32_t program_groups,
                               int32_t locker_groups, const program_group& root_programs,
                               const locker_group& root_lockers) {
    // The four counts come first in this order, and then the two root groups, each asked for with
    // id 0.
    std::vector<Step> steps = {ok(request("get progs count"), i32(programs)),
                               ok(request("get rules count"), i32(rules)),
                               ok(request("get programgroups count"), i32(program_groups)),
                               ok(request("get lockergroups count"), i32(locker_groups))};
    // A count of 0 means no request for that root group, so a script for an empty set stops after
    // the counts.
    if (program_groups != 0)
        steps.push_back(ok(request_ids("get programgroup", {0}),
                           bytes([&](mstream& s) { write_program_group(s, root_programs); })));
    if (locker_groups != 0)
        steps.push_back(ok(request_ids("get lockergroup", {0}),
                           bytes([&](mstream& s) { write_locker_group(s, root_lockers); })));
    return steps;
}
