// Socket streams over loopback: roles, broken connections, stop requests and SIGPIPE safety.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "common/encoding.h"
#include "common/smstream.h"
#include "platform/socket.h"

namespace {

using namespace std::chrono_literals;

// A listener on a free loopback port, closed at the end of the test.
class SocketStream : public ::testing::Test {
  protected:
    void SetUp() override {
        listen_fd_ = platform::make_listener(0, 2);
        address_ = platform::loopback_address(platform::bound_port(listen_fd_));
    }
    void TearDown() override { platform::close_socket(listen_fd_); }

    int listen_fd_ = -1;
    sockaddr_in address_{};
};

TEST_F(SocketStream, RequestAndReplyTravelBothWays) {
    std::thread server([&] {
        smstream s(listen_fd_, address_);
        s.open();
        ASSERT_TRUE(s.is_connected());
        std::string command = read_string(s);
        int32_t id = read_int32(s);
        write_int32(s, 0);
        write_string(s, command + "!");
        write_int32(s, id + 1);
        s.flush();
    });
    smstream c(address_);
    EXPECT_FALSE(c.is_connected());
    c.open();
    ASSERT_TRUE(c.is_connected()) << c.error_text();
    write_string(c, "get rule");
    write_int32(c, 41);
    EXPECT_EQ(read_int32(c), 0) << "reading sends the pending request first";
    EXPECT_EQ(read_string(c), "get rule!");
    EXPECT_EQ(read_int32(c), 42);
    server.join();
}

// A peer may send its next request before it reads the reply to the first; both arrive in one
// receive, and writing the first reply must not throw the second request away.
TEST_F(SocketStream, InputSentAheadSurvivesTheReply) {
    std::thread server([&] {
        smstream s(listen_fd_, address_);
        s.open();
        ASSERT_TRUE(s.is_connected());
        for (int i = 0; i < 3; ++i) {
            const int32_t id = read_int32(s);
            write_int32(s, id * 10);
            s.flush();
        }
    });
    smstream c(address_);
    c.open();
    ASSERT_TRUE(c.is_connected()) << c.error_text();
    write_int32(c, 1);
    write_int32(c, 2);
    write_int32(c, 3);
    c.flush();
    EXPECT_EQ(read_int32(c), 10);
    EXPECT_EQ(read_int32(c), 20);
    EXPECT_EQ(read_int32(c), 30);
    server.join();
}

TEST_F(SocketStream, LargeMessagesCrossTheBufferInBothDirections) {
    const std::string big(3 * smstream::buffer_size + 17, 'b');
    std::thread server([&] {
        smstream s(listen_fd_, address_);
        s.open();
        const std::string got = read_string(s);
        write_string(s, got);
        s.flush();
    });
    smstream c(address_);
    c.open();
    write_string(c, big);
    EXPECT_EQ(read_string(c), big);
    server.join();
}

TEST_F(SocketStream, ClientWithoutServerFailsAndConnectsOnceTheServerListens) {
    const uint16_t port = platform::bound_port(listen_fd_);
    platform::close_socket(listen_fd_);
    smstream c(platform::loopback_address(port));
    c.open();
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ(c.error_text(), "Connect to server error");

    listen_fd_ = platform::make_listener(port, 2);
    c.open();
    EXPECT_TRUE(c.is_connected());
    EXPECT_EQ(c.error_text(), "");
    c.open();  // already connected: nothing happens
    EXPECT_TRUE(c.is_connected());
}

TEST_F(SocketStream, PeerClosingMidReadThrowsAndServerAcceptsTheNextClient) {
    smstream s(listen_fd_, address_);
    {
        smstream c(address_);
        c.open();
        c.write("\x01\x02", 2);  // half of a 32-bit value
        c.flush();
        s.open();
        ASSERT_TRUE(s.is_connected());
    }  // the client goes away
    uint8_t raw[4] = {9, 9, 9, 9};
    EXPECT_THROW(s.read(raw, 4), stream_exception);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 2);
    EXPECT_EQ(raw[2], 0);
    EXPECT_EQ(raw[3], 0);
    EXPECT_FALSE(s.is_connected());

    s.discard();
    smstream next(address_);
    next.open();
    write_int32(next, 7);
    next.flush();
    s.open();
    ASSERT_TRUE(s.is_connected());
    EXPECT_EQ(read_int32(s), 7);
}

TEST_F(SocketStream, SendToAClosedPeerThrowsInsteadOfKillingTheProcess) {
    // SIGPIPE keeps its default action here: the process would die without MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_DFL);
    smstream s(listen_fd_, address_);
    {
        smstream c(address_);
        c.open();
        s.open();
    }
    const std::string chunk(smstream::buffer_size, 'z');
    EXPECT_THROW(
        {
            for (int i = 0; i < 1000; ++i) {
                s.write(chunk.data(), static_cast<int>(chunk.size()));
                s.flush();
            }
        },
        stream_exception);
    EXPECT_FALSE(s.is_connected());
    s.write("x", 1);  // not connected: dropped, no exception
    EXPECT_NO_THROW(s.flush());
}

TEST_F(SocketStream, LostClientConnectionIsNotRemade) {
    std::thread server([&] {
        smstream s(listen_fd_, address_);
        s.open();
        s.close();
    });
    smstream c(address_);
    c.open();
    server.join();
    EXPECT_THROW(read_int32(c), stream_exception);
    EXPECT_FALSE(c.is_connected());
    c.open();
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ(c.error_text(), "Connect to server error");
}

// A peer that keeps the connection open but never answers: a stream with a wait limit gives
// up after it and counts as lost; one without a limit (the server's) would still be waiting.
TEST_F(SocketStream, WaitLimitEndsAReadFromASilentPeer) {
    smstream s(listen_fd_, address_);
    smstream c(address_);
    c.open();
    ASSERT_TRUE(c.is_connected()) << c.error_text();
    s.open();
    ASSERT_TRUE(s.is_connected());
    EXPECT_EQ(s.wait_timeout(), -1);
    c.set_wait_timeout(150);
    write_int32(c, 7);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(read_int32(c), stream_exception);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 140ms);
    EXPECT_LT(waited, 5s);
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ(read_int32(s), 7) << "the request was sent before the wait";
}

// A client whose connection waits in the server's queue: the system completes it at once, but
// the first answer comes only when the server takes it, later than the wait limit. With the
// limit held back until the first answer, the client waits for it; afterwards the limit holds.
TEST_F(SocketStream, WaitLimitCanWaitForThePeersFirstAnswer) {
    smstream c(address_);
    c.open();
    ASSERT_TRUE(c.is_connected()) << c.error_text();
    c.set_wait_timeout(100);
    c.set_unlimited_until_answered(true);
    EXPECT_FALSE(c.answered());

    smstream s(listen_fd_, address_);
    std::thread server([&] {
        std::this_thread::sleep_for(600ms);  // six limits long, nobody accepts
        s.open();
        ASSERT_TRUE(s.is_connected());
        EXPECT_EQ(read_int32(s), 1);
        write_int32(s, 2);
        s.flush();
        EXPECT_EQ(read_int32(s), 3);  // and no answer to this one
    });
    write_int32(c, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_int32(c), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(c.answered());

    write_int32(c, 3);
    const auto second = std::chrono::steady_clock::now();
    EXPECT_THROW(read_int32(c), stream_exception);
    EXPECT_LT(std::chrono::steady_clock::now() - second, 5s);
    EXPECT_FALSE(c.is_connected());
    server.join();
}

TEST_F(SocketStream, StopEndsAnAcceptAndARead) {
    smstream waiting(listen_fd_, address_);
    std::thread accepter([&] { waiting.open(); });
    std::this_thread::sleep_for(20ms);  // not required for correctness: stop is sticky
    waiting.request_stop();
    accepter.join();
    EXPECT_FALSE(waiting.is_connected());

    smstream reader(listen_fd_, address_);
    smstream c(address_);
    c.open();
    reader.open();
    ASSERT_TRUE(reader.is_connected());
    std::atomic<bool> threw{false};
    std::thread t([&] {
        try {
            (void)read_int32(reader);
        } catch (const stream_exception&) {
            threw = true;
        }
    });
    reader.request_stop();
    t.join();
    EXPECT_TRUE(threw);
    EXPECT_FALSE(reader.is_connected());
    reader.open();
    EXPECT_FALSE(reader.is_connected()) << "a stopped stream accepts nobody";
}

TEST_F(SocketStream, TwoServerStreamsShareOneListenerAndBothStop) {
    smstream a(listen_fd_, address_), b(listen_fd_, address_);
    std::atomic<int> accepted{0};
    auto serve = [&accepted](smstream& s) {
        s.open();
        if (s.is_connected()) ++accepted;
    };
    std::thread ta(serve, std::ref(a)), tb(serve, std::ref(b));
    smstream c(address_);
    c.open();
    // Exactly one of them gets the client; the other keeps waiting until stopped.
    while (accepted == 0) std::this_thread::sleep_for(1ms);
    a.request_stop();
    b.request_stop();
    ta.join();
    tb.join();
    EXPECT_EQ(accepted, 1);
    EXPECT_NE(a.is_connected(), b.is_connected());
}

TEST_F(SocketStream, MoveAssignmentHandsOverTheConnection) {
    smstream holder;  // unattached placeholder
    holder.open();
    EXPECT_FALSE(holder.is_connected());
    EXPECT_EQ(holder.get_role(), smstream::role::unattached);

    holder = smstream(listen_fd_, address_);
    EXPECT_EQ(holder.get_role(), smstream::role::server);
    smstream c(address_);
    c.open();
    write_int32(c, 5);
    c.flush();
    holder.open();
    ASSERT_TRUE(holder.is_connected());
    EXPECT_EQ(read_int32(holder), 5);
}

TEST(SocketStreamAccept, FailingAcceptBacksOffAndStillStops) {
    // A readable descriptor that is not a socket: every accept on it fails at once.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    smstream s(fds[0], platform::loopback_address(1));
    double cpu_ms = -1;
    std::thread t([&] {
        s.open();
        rusage usage{};
        ::getrusage(RUSAGE_THREAD, &usage);
        cpu_ms = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
                 usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
    });
    std::this_thread::sleep_for(500ms);
    s.request_stop();
    t.join();
    EXPECT_FALSE(s.is_connected());
    // Retrying at once would keep a core busy for the whole half second.
    EXPECT_LT(cpu_ms, 100.0);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(SocketStreamUnconnected, WriteIsDroppedAndReadThrows) {
    smstream s;
    s.write("abc", 3);
    EXPECT_NO_THROW(s.flush());
    EXPECT_THROW(read_int32(s), stream_exception);
}

}  // namespace
