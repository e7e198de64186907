/*
 * Drives a buffered_stream over a TCP socket in one of three roles. open dispatches by role to
 * accepting on the owner's listener or to a single connect attempt. raw_read and raw_write then
 * wait on the data socket together with the stop event before each receive or send. Any failed
 * wait, receive or send marks the stream not connected and throws stream_exception. Input set
 * aside by keep_unread_input is handed out before the socket is read again, and discard drops it
 * along with the buffer. The stop event sits behind a pointer, so move-assignment can swap it
 * between the two streams.
 */
#include "common/smstream.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace {

// Pause after a failing accept (e.g. no descriptors left), so the loop cannot spin.
constexpr int accept_backoff_ms = 100;

}  // namespace

smstream::smstream()
    : buffered_stream(buffer_size),
      role_(role::unattached),
      stop_(std::make_unique<platform::stop_event>()) {}

smstream::smstream(const sockaddr_in& address)
    : buffered_stream(buffer_size),
      role_(role::client),
      address_(address),
      stop_(std::make_unique<platform::stop_event>()) {}

smstream::smstream(int listen_fd, const sockaddr_in& address)
    : buffered_stream(buffer_size),
      role_(role::server),
      listen_fd_(listen_fd),
      address_(address),
      stop_(std::make_unique<platform::stop_event>()) {
    // Several streams may wait on one listener; a non-blocking accept lets the one that loses
    // the race go back to waiting (and so stay stoppable) instead of blocking in accept.
    if (listen_fd_ >= 0) platform::set_nonblocking(listen_fd_);
}

// Only the data socket is closed here; listen_fd_ belongs to the owner and is left open.
smstream::~smstream() {
    platform::close_socket(data_fd_);
}

smstream& smstream::operator=(smstream&& other) noexcept {
    if (this == &other) return *this;
    platform::close_socket(data_fd_);
    role_ = other.role_;
    data_fd_ = other.data_fd_;
    listen_fd_ = other.listen_fd_;
    connected_ = other.connected_;
    was_connected_ = other.was_connected_;
    wait_timeout_ms_ = other.wait_timeout_ms_;
    unlimited_until_answered_ = other.unlimited_until_answered_;
    answered_ = other.answered_;
    error_text_ = std::move(other.error_text_);
    address_ = other.address_;
    // Swapping rather than moving leaves the other stream holding this stream's old stop event, so
    // its stop_fd and request_stop still work after the move.
    std::swap(stop_, other.stop_);
    take_positions(other);
    kept_input_ = std::move(other.kept_input_);

    other.role_ = role::unattached;
    other.data_fd_ = -1;
    other.listen_fd_ = -1;
    other.connected_ = false;
    other.was_connected_ = false;
    other.wait_timeout_ms_ = -1;
    other.unlimited_until_answered_ = false;
    other.answered_ = false;
    other.error_text_.clear();
    // The moved-from stream also loses any kept input and buffered bytes, matching its unattached,
    // not-connected state.
    other.discard();
    return *this;
}

int smstream::stop_fd() const {
    return stop_->fd();
}

void smstream::request_stop() {
    stop_->signal();
}

bool smstream::stop_requested() const {
    return stop_->is_set();
}

void smstream::open() {
    if (connected_) return;
    switch (role_) {
        case role::server:
            open_server();
            break;
        case role::client:
            open_client();
            break;
        case role::unattached:
            break;
    }
}

void smstream::open_server() {
    // Each pass first closes any earlier client's socket, so a stop request ends the loop with no
    // open connection and connected_ still false.
    while (!stop_requested()) {
        platform::close_socket(data_fd_);
        // With no time limit, this waits until the listener has a pending connection or the stop
        // event fires.
        const auto waited = platform::wait_socket(listen_fd_, POLLIN, stop_fd(), -1);
        if (waited == platform::wait_result::stopped) return;
        sockaddr_in peer{};
        const int fd = platform::accept_connection(listen_fd_, &peer);
        if (fd < 0) {
            // Another thread took the client, or it gave up before we accepted: wait again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
            // A real failure (no descriptors, listener shut down): pause, still listening for stop.
            platform::wait_socket(stop_fd(), POLLIN, -1, accept_backoff_ms);
            continue;
        }
        data_fd_ = fd;
        address_ = peer;
        connected_ = true;
        answered_ = false;
        // Clears bytes left over from the previous client so the new connection starts with an
        // empty buffer and no kept input.
        discard();
        return;
    }
}

void smstream::open_client() {
    platform::close_socket(data_fd_);
    error_text_.clear();
    // Once a client has connected, was_connected_ stays true, so later calls skip the attempt and
    // end with "Connect to server error".
    if (!was_connected_ && !stop_requested()) {
        int fd = platform::new_tcp_socket();
        // The connect runs on a blocking socket. Only after it succeeds is the socket made
        // non-blocking, so that receives and sends go through wait_for_peer's poll.
        if (fd >= 0 && platform::connect_socket(fd, address_) == 0 &&
            platform::set_nonblocking(fd) == 0) {
            data_fd_ = fd;
            connected_ = was_connected_ = true;
            answered_ = false;
            discard();
            return;
        }
        platform::close_socket(fd);
    }
    connected_ = false;
    error_text_ = "Connect to server error";
}

int smstream::close() {
    platform::close_socket(data_fd_);
    connected_ = false;
    return 0;
}

void smstream::lose_connection() {
    connected_ = false;
}

void smstream::discard() {
    buffered_stream::discard();
    kept_input_.clear();
}

void smstream::keep_unread_input(const uint8_t* bytes, int count) {
    kept_input_.insert(kept_input_.end(), bytes, bytes + count);
}

void smstream::wait_for_peer(short events) {
    // For example, with unlimited_until_answered_ set and no byte yet received, the limit is -1
    // (wait forever). After the first received byte the limit becomes wait_timeout_ms_, say 5000.
    const int limit_ms = unlimited_until_answered_ && !answered_ ? -1 : wait_timeout_ms_;
    const auto waited = platform::wait_socket(data_fd_, events, stop_fd(), limit_ms);
    if (waited == platform::wait_result::ready) return;
    lose_connection();
    throw stream_exception(waited == platform::wait_result::stopped ? "connection stopped"
                                                                    : "the peer stopped answering");
}

int smstream::raw_read(void* destination, int count) {
    if (!connected_) return 0;
    // Kept input is served before anything new, at most count bytes per call. With 10 bytes kept
    // and count 4, this returns 4 and leaves 6 for the next read.
    if (!kept_input_.empty()) {
        const size_t take = std::min(kept_input_.size(), static_cast<size_t>(count));
        std::memcpy(destination, kept_input_.data(), take);
        kept_input_.erase(kept_input_.begin(),
                          kept_input_.begin() + static_cast<std::ptrdiff_t>(take));
        return static_cast<int>(take);
    }
    for (;;) {
        try {
            wait_for_peer(POLLIN);
        } catch (const stream_exception&) {
            // The destination is zeroed before rethrowing, so a caller that ignores the exception
            // does not see stale bytes as data.
            std::memset(destination, 0, static_cast<size_t>(count));
            throw;
        }
        const ssize_t n = platform::receive_some(data_fd_, destination, static_cast<size_t>(count));
        if (n > 0) {
            answered_ = true;
            return static_cast<int>(n);
        }
        // A would-block result after poll reported readiness is not a failure; the loop goes back
        // to waiting.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // A receive of 0 bytes means the peer closed in order, so there is no errno to report and
        // the closed-by-peer text is used.
        const int err = n < 0 ? errno : 0;
        lose_connection();
        std::memset(destination, 0, static_cast<size_t>(count));
        throw stream_exception(err ? platform::error_text(err, "receive")
                                   : "connection closed by the peer");
    }
}

int smstream::raw_write(const void* source, int count) {
    if (!connected_) return 0;
    for (;;) {
        wait_for_peer(POLLOUT);
        const ssize_t n = platform::send_some(data_fd_, source, static_cast<size_t>(count));
        // A partial send returns the count actually written; the remaining bytes are left to the
        // caller.
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        const int err = n < 0 ? errno : 0;
        lose_connection();
        throw stream_exception(err ? platform::error_text(err, "send") : "send failed");
    }
}
