#include "server/service/server_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

// First stage: the thread accepts clients and closes them at once; the command dispatch follows.

Server_Thread::Server_Thread(int listening_fd, std::shared_ptr<Login_State> login)
    : listening_fd_(listening_fd), login_(std::move(login)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    wake_read_fd_ = fds[0];
    wake_write_fd_ = fds[1];
}

Server_Thread::~Server_Thread() {
    stop();
    ::close(wake_read_fd_);
    ::close(wake_write_fd_);
}

void Server_Thread::stop() {
    request_stop();
    char byte = 1;
    while (::write(wake_write_fd_, &byte, 1) < 0 && errno == EINTR) {
    }
    wake_connection();
    stop_and_join();
}

void Server_Thread::wake_connection() {
    std::lock_guard<std::mutex> lock(conn_mutex_);
    if (data_fd_ >= 0) ::shutdown(data_fd_, SHUT_RDWR);
}

void Server_Thread::run() {
    while (!stop_requested()) {
        pollfd fds[2] = {{listening_fd_, POLLIN, 0}, {wake_read_fd_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) continue;
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listening_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

void Server_Thread::serve_connection() {}
void Server_Thread::serve_one_request() {}
