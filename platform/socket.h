// POSIX TCP helpers for the control connection: loopback listener, connect, poll waits and
// sends that never raise SIGPIPE. Every socket is created with close-on-exec.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <sys/types.h>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

/// The control port: the environment variable PLADORN_PORT when it holds a valid port
/// (1..65535), otherwise 12345.
uint16_t control_port();

/// The IPv4 socket address 127.0.0.1:port.
sockaddr_in loopback_address(uint16_t port);

/// A non-blocking TCP socket bound to 127.0.0.1:port (port 0 picks a free one) and listening with
/// the given backlog; SO_REUSEADDR is set. Throws std::system_error naming the address on
/// failure. The caller owns the returned handle and closes it with close_socket.
int make_listener(uint16_t port, int backlog);

/// The local port a socket is bound to (useful after make_listener(0, ...)). Throws
/// std::system_error on failure.
uint16_t bound_port(int fd);

/// A new IPv4 TCP socket, or -1 with errno set.
int new_tcp_socket();

/// Connects fd to address, blocking; retried on EINTR. Returns 0 or the errno value.
int connect_socket(int fd, const sockaddr_in& address);

/// Accepts one pending connection (EINTR retried); the new socket is non-blocking and
/// close-on-exec. Returns the handle or -1 with errno set (EAGAIN when nothing is pending on a
/// non-blocking listener). peer, when not null, receives the client's address.
int accept_connection(int listen_fd, sockaddr_in* peer);

/// Switches a socket to non-blocking mode. Returns 0 or the errno value.
int set_nonblocking(int fd);

/// Result of a wait on a socket.
enum class wait_result {
    ready,    ///< the socket is ready (or has an error or hang-up for the next call to see)
    stopped,  ///< the stop descriptor became readable first
    timeout,  ///< the time limit passed
};

/// Waits until fd is ready for events (POLLIN or POLLOUT) or until stop_fd (-1 for none)
/// becomes readable, at most timeout_ms milliseconds (-1 waits without limit). EINTR and
/// EAGAIN wait again for the rest of the time. Other poll failures throw std::system_error.
wait_result wait_socket(int fd, short events, int stop_fd, int timeout_ms);

/// One recv: the count received (0 when the peer closed), or -1 with errno set. EINTR is
/// retried; EAGAIN is returned to the caller as -1.
ssize_t receive_some(int fd, void* destination, size_t count);

/// One send with MSG_NOSIGNAL, so a closed peer gives EPIPE instead of killing the process.
/// Returns the count sent or -1 with errno set; EINTR is retried.
ssize_t send_some(int fd, const void* source, size_t count);

/// Shuts a socket down in both directions, closes it and sets the handle to -1. Does nothing
/// when the handle is already -1.
void close_socket(int& fd);

/// A one-shot wake-up flag that poll can wait on (an eventfd). Signalling is thread-safe and
/// sticky: once set it stays set, so every wait that includes it ends at once.
class stop_event {
  public:
    /// Creates the eventfd; throws std::system_error when none can be made.
    stop_event();
    ~stop_event();
    stop_event(const stop_event&) = delete;
    stop_event& operator=(const stop_event&) = delete;

    /// Sets the flag and wakes every wait on fd(). Safe from any thread, any number of times.
    void signal();
    /// True once signal has been called.
    bool is_set() const;
    /// The descriptor to add to a poll set; readable once signalled.
    int fd() const { return fd_; }

  private:
    int fd_;
    std::atomic<bool> set_{false};
};

}  // namespace platform
