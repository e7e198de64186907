/*
 * Implements the loopback TCP helpers for the control connection. Setup calls (listener, bound
 * port, eventfd) throw through throw_error with context text, while per-call I/O returns -1 or an
 * errno value for the caller to judge. The blocking and retry wrappers all repeat on EINTR.
 * wait_socket polls a socket together with an optional stop descriptor, and stop_event provides
 * that descriptor plus an atomic flag that other threads can test without reading it.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/error.h"

namespace platform {

namespace {

std::string address_text(const sockaddr_in& address) {
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

uint16_t control_port() {
    const char* text = std::getenv("PLADORN_PORT");
    // Only a whole decimal number in range is taken: "8080" gives 8080, while "80x" fails the end
    // check, "0" and "70000" fail the range, and each of those falls back to 12345.
    if (text && *text) {
        char* end = nullptr;
        // strtol sets errno only on overflow, so it is cleared first to make the check meaningful.
        errno = 0;
        const long port = std::strtol(text, &end, 10);
        if (errno == 0 && *end == '\0' && port >= 1 && port <= 65535)
            return static_cast<uint16_t>(port);
    }
    return 12345;
}

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int make_listener(uint16_t port, int backlog) {
    const sockaddr_in address = loopback_address(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_error(errno, "socket for " + address_text(address));
    const int on = 1;
    // The || chain stops at the first failing call, and errno still names that call.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        // errno is saved before close, which could overwrite it.
        const int err = errno;
        ::close(fd);
        throw_error(err, "listen on " + address_text(address));
    }
    return fd;
}

uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw_error(errno, "getsockname");
    return ntohs(address.sin_port);
}

int new_tcp_socket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int connect_socket(int fd, const sockaddr_in& address) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    // Any failure other than an interruption is final and returned as is.
    if (errno != EINTR) return errno;
    // An interrupted connect goes on in the background; wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    // POLLOUT reports completion whether the connect succeeded or failed; SO_ERROR then tells
    // which, with 0 meaning success.
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
    return err;
}

int accept_connection(int listen_fd, sockaddr_in* peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int fd;
    do {
        fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // peer is written only when a connection was accepted.
    if (fd >= 0 && peer) *peer = address;
    return fd;
}

int set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

wait_result wait_socket(int fd, short events, int stop_fd, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    // A negative timeout never uses the deadline, because wait_ms stays -1 below.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    pollfd set[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const nfds_t count = stop_fd >= 0 ? 2 : 1;
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            // The remainder is recomputed on every pass so retries after EINTR do not stretch the
            // total: with a 100 ms limit interrupted at 30 ms, the next poll waits about 70 ms.
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        set[0].revents = set[1].revents = 0;
        const int n = ::poll(set, count, wait_ms);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw_error(errno, "poll");
        }
        // The stop descriptor is checked first, so a stop wins even when the socket is also ready.
        if (count == 2 && set[1].revents != 0) return wait_result::stopped;
        if (n > 0 && set[0].revents != 0) return wait_result::ready;
        // A timeout is reported only after a zero-length poll found nothing, which gives the
        // socket one last look at the deadline.
        if (timeout_ms >= 0 && wait_ms == 0) return wait_result::timeout;
    }
}

ssize_t receive_some(int fd, void* destination, size_t count) {
    ssize_t n;
    do {
        n = ::recv(fd, destination, count, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t send_some(int fd, const void* source, size_t count) {
    ssize_t n;
    do {
        n = ::send(fd, source, count, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

void close_socket(int& fd) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    // close is not retried on EINTR: on Linux the descriptor is released either way.
    ::close(fd);
    // Resetting the caller's handle makes a second close_socket call do nothing.
    fd = -1;
}

stop_event::stop_event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw_error(errno, "eventfd");
}

stop_event::~stop_event() {
    ::close(fd_);
}

void stop_event::signal() {
    // The flag is stored before the write, so a waiter woken by the eventfd already sees is_set
    // true.
    set_.store(true);
    const uint64_t one = 1;
    // The counter only grows; a full counter (EAGAIN) is already readable, which is all we need.
    ssize_t n;
    do {
        // Nothing here reads the counter back, so once written it stays readable and every later
        // poll on fd() returns at once.
        n = ::write(fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

bool stop_event::is_set() const {
    return set_.load();
}

}  // namespace platform
