/*
 * Forwards one client to a loopback server port and records what the client sends. The constructor
 * opens a listener on a free port with a backlog of 1 and starts run() on its own thread. run()
 * accepts a single client, connects to the server, and pumps bytes both ways with poll, appending
 * client-to-server bytes to sent_ under mutex_. It ends on a close, an error or kIdleMs of
 * silence, closing both sockets. sent() copies under the same lock, and the destructor joins the
 * thread before closing the listener.
 */
#include "relay.h"

#include <poll.h>

#include <cerrno>

#include "platform/socket.h"

namespace {

// Long enough for every honest exchange; a broken test ends after this much silence.
constexpr int kIdleMs = 20000;

// Loops until all n bytes are out; it gives up on a wait that is not ready within kIdleMs or on a
// send error.
bool send_all(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (platform::wait_socket(fd, POLLOUT, -1, kIdleMs) != platform::wait_result::ready)
            return false;
        const ssize_t r = platform::send_some(fd, data + done, n - done);
        // The server socket is nonblocking, so EAGAIN only means retry.
        if (r < 0 && errno == EAGAIN) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

RecordingRelay::RecordingRelay(uint16_t server_port) : server_port_(server_port) {
    // Port 0 lets the system pick a free port, which port() then reports.
    listen_fd_ = platform::make_listener(0, 1);
    port_ = platform::bound_port(listen_fd_);
    thread_ = std::thread([this] { run(); });
}

RecordingRelay::~RecordingRelay() {
    // Blocks until run() ends: either side closes, or kIdleMs passes without traffic.
    if (thread_.joinable()) thread_.join();
    platform::close_socket(listen_fd_);
}

std::string RecordingRelay::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void RecordingRelay::run() {
    if (platform::wait_socket(listen_fd_, POLLIN, -1, kIdleMs) != platform::wait_result::ready)
        return;
    int client = platform::accept_connection(listen_fd_, nullptr);
    if (client < 0) return;
    int server = platform::new_tcp_socket();
    if (server < 0 ||
        platform::connect_socket(server, platform::loopback_address(server_port_)) != 0) {
        platform::close_socket(client);
        if (server >= 0) platform::close_socket(server);
        return;
    }
    platform::set_nonblocking(server);
    char buf[8192];
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        const int ready = poll(fds, 2, kIdleMs);
        if (ready < 0 && errno == EINTR) continue;
        // A zero result is the idle timeout and ends the relay like an error does.
        if (ready <= 0) break;
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
            if (!fds[i].revents) continue;
            const int from = i == 0 ? client : server;
            const int to = i == 0 ? server : client;
            const ssize_t r = platform::receive_some(from, buf, sizeof buf);
            if (r < 0 && errno == EAGAIN) continue;
            if (r <= 0) {
                open = false;
                break;
            }
            // Only client bytes are recorded, and this happens before forwarding, so by the time a
            // reply arrives its request is already in sent_.
            if (i == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                sent_.append(buf, static_cast<size_t>(r));
            }
            open = send_all(to, buf, static_cast<size_t>(r));
        }
        if (!open) break;
    }
    platform::close_socket(client);
    platform::close_socket(server);
}
