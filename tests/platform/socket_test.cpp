// Socket helpers: port selection, listener flags, waits with a stop event, sends without
// SIGPIPE, and the errno text helper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "platform/error.h"
#include "platform/socket.h"

namespace {

struct port_case {
    // Values that are empty, zero, above 65535, negative or with trailing characters all fall back
    // to 12345. 65535, the top of the port range, is accepted.
    const char* value;  // nullptr: unset
    uint16_t expected;
};

TEST(Socket, ControlPortComesFromTheEnvironmentWhenValid) {
    const port_case cases[] = {
        {nullptr, 12345}, {"23456", 23456}, {"", 12345},   {"0", 12345},
        {"65536", 12345}, {"12x", 12345},   {"-5", 12345}, {"65535", 65535},
    };
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("PLADORN_PORT", c.value, 1);
        else
            ::unsetenv("PLADORN_PORT");
        EXPECT_EQ(platform::control_port(), c.expected) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("PLADORN_PORT");
}

TEST(Socket, ListenerIsReusableCloseOnExecAndReportsABusyPort) {
    // Port 0 lets the system choose a port, and bound_port reads back which one it chose.
    int fd = platform::make_listener(0, 2);
    const uint16_t port = platform::bound_port(fd);
    EXPECT_NE(port, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, &len), 0);
    EXPECT_NE(on, 0);
    try {
        // SO_REUSEADDR does not let two sockets listen on one port, so this throws EADDRINUSE. The
        // message shows the listener binds 127.0.0.1.
        int second = platform::make_listener(port, 2);
        platform::close_socket(second);
        FAIL() << "a second listener on a busy port must fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)),
                  std::string::npos)
            << e.what();
    }
    platform::close_socket(fd);
    // close_socket takes the handle by reference and sets it to -1, so a second call does nothing.
    EXPECT_EQ(fd, -1);
    platform::close_socket(fd);  // a closed handle is left alone
}

TEST(Socket, WaitEndsOnReadinessStopOrTimeout) {
    int listener = platform::make_listener(0, 2);
    platform::stop_event stop;
    // Nothing is pending and the stop event is clear, so a 10 ms wait times out. A timeout of -1
    // waits with no limit.
    EXPECT_EQ(platform::wait_socket(listener, POLLIN, stop.fd(), 10),
              platform::wait_result::timeout);

    int client = platform::new_tcp_socket();
    ASSERT_EQ(platform::connect_socket(client,
                                       platform::loopback_address(platform::bound_port(listener))),
              0);
    EXPECT_EQ(platform::wait_socket(listener, POLLIN, stop.fd(), -1), platform::wait_result::ready);
    int accepted = platform::accept_connection(listener, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_NE(::fcntl(accepted, F_GETFL) & O_NONBLOCK, 0);
    // A second accept fails at once with EAGAIN rather than blocking, so the listener is
    // non-blocking too.
    EXPECT_EQ(platform::accept_connection(listener, nullptr), -1) << "nothing else pending";
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_FALSE(stop.is_set());
    std::thread waker([&] { stop.signal(); });
    // The accepted socket has no data, so only the stop event from the other thread can end this
    // wait.
    EXPECT_EQ(platform::wait_socket(accepted, POLLIN, stop.fd(), -1),
              platform::wait_result::stopped);
    waker.join();
    EXPECT_TRUE(stop.is_set());
    stop.signal();  // signalling twice is harmless and stays set
    EXPECT_EQ(platform::wait_socket(accepted, POLLIN, stop.fd(), -1),
              platform::wait_result::stopped);

    platform::close_socket(accepted);
    platform::close_socket(client);
    platform::close_socket(listener);
}

TEST(Socket, SendToAClosedPeerReturnsAnErrorNotASignal) {
    // Restores the default SIGPIPE action, which would kill the test process if send_some let the
    // signal through.
    std::signal(SIGPIPE, SIG_DFL);
    int listener = platform::make_listener(0, 2);
    int client = platform::new_tcp_socket();
    ASSERT_EQ(platform::connect_socket(client,
                                       platform::loopback_address(platform::bound_port(listener))),
              0);
    // A stop descriptor of -1 waits for readiness alone.
    platform::wait_socket(listener, POLLIN, -1, -1);
    int accepted = platform::accept_connection(listener, nullptr);
    ASSERT_GE(accepted, 0);
    platform::close_socket(accepted);

    char buffer[4096] = {};
    ssize_t n = 0;
    // The first sends can succeed into kernel buffers before the peer's reset arrives. At most 100
    // sends of 4 KiB are tried until one fails.
    for (int i = 0; i < 100 && n >= 0; ++i) n = platform::send_some(client, buffer, sizeof buffer);
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    // After the reset, a receive returns 0 or an error.
    EXPECT_EQ(platform::receive_some(client, buffer, sizeof buffer) <= 0, true);
    platform::close_socket(client);
    platform::close_socket(listener);
}

TEST(Socket, ConnectToAClosedPortReportsTheError) {
    int listener = platform::make_listener(0, 2);
    const uint16_t port = platform::bound_port(listener);
    platform::close_socket(listener);
    int fd = platform::new_tcp_socket();
    // The port was freed by closing the listener, so the connect is refused. connect_socket
    // returns the errno value itself, not -1.
    EXPECT_EQ(platform::connect_socket(fd, platform::loopback_address(port)), ECONNREFUSED);
    platform::close_socket(fd);
}

TEST(Error, TextNamesTheContextAndTheMessage) {
    // The text is "context: " followed by the system's message for the errno. An unknown code
    // still gives non-empty text.
    EXPECT_EQ(platform::error_text(ENOENT, "/x/db"), "/x/db: No such file or directory");
    EXPECT_FALSE(platform::error_text(123456).empty());
    try {
        platform::throw_error(EACCES, "open /x");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EACCES);
        // throw_error keeps the errno as the error code and uses the same "context: message" form
        // for what().
        EXPECT_STREQ(e.what(), "open /x: Permission denied");
    }
}

}  // namespace
