// The dispatch loop of the command threads, against two command threads on a fresh core in this
// process: framing, unknown names, hostile requests, connection ends, logins per connection and
// the pause after a failed login outside the global mutex.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "protocol_client.h"
#include "server/core/log.h"
#include "server/core/server_globals.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Every fixture's server gets this pair as its login, and the tests log in with the same pair.
const Default_Login kLogin{"admin", "first-pass"};

class DispatchTest : public ::testing::Test {
  protected:
    // Capturing the log here lets the tests search what the server wrote through g_log.captured().
    // TearDown closes it again.
    void SetUp() override { g_log.capture(); }
    void TearDown() override { g_log.close(); }

    // Each test gets a new server, so logins and properties never carry over between tests. As a
    // member, it is built with the fixture, before SetUp runs.
    local_server server{kLogin};
};

// Each name differs from a real one only by case, a space or a trailing space, or is empty.
TEST_F(DispatchTest, UnknownNamesAnswerFiveAndTheConnectionGoesOn) {
    protocol_client client(server.port());
    for (const char* name : {"clear_log", "Get progs count", "", "get progs count "})
        EXPECT_EQ(client.call(name), 5) << name;
    // The later calls on the same connection show it stayed open and in step. If an unknown name
    // had left bytes unread, the reply fields would no longer line up.
    EXPECT_EQ(client.progs_count(), 0);
    EXPECT_EQ(client.call("get rules count"), 0);
    EXPECT_EQ(client.read<int32_t>(), 10);
}

TEST_F(DispatchTest, HostileRequestClosesOnlyThatConnection) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Builds a request from a name encoded as a protocol string, followed by raw bytes for the
    // fields after it.
    auto name_then = [](const std::string& name, std::vector<uint8_t> tail) {
        memory_stream s;
        write_string(s, name);
        std::vector<uint8_t> bytes = s.bytes();
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    // Each case puts a negative or far too large length or count where the server reads one. The
    // server must close the connection rather than allocate that much or wait for bytes that never
    // come.
    const Case cases[] = {
        {"negative name length", bytes_of_int32(-1)},
        {"huge name length", bytes_of_int32(0x7FFFFFFF)},
        {"negative argument length", name_then("get property", bytes_of_int32(-5))},
        {"huge argument length", name_then("play", bytes_of_int32(0x7FFFFFF0))},
        {"huge user count", name_then("set users", bytes_of_int32(0x7FFFFFFF))},
        {"negative id set count", name_then("set programgroup",
                                            [] {
                                                // The fields before the -2 are filled in so that
                                                // reading reaches the count.
                                                memory_stream s;
                                                write_int32(s, 0);
                                                write_int32(s, 1);
                                                write_string(s, "g");
                                                write_int32(s, -2);
                                                return s.bytes();
                                            }())},
    };
    // The bystander stays open through every case. Its answer after each closed connection shows
    // the other command thread is still serving.
    protocol_client bystander(server.port());
    for (const auto& c : cases) {
        protocol_client attacker(server.port());
        attacker.send_raw(c.bytes);
        EXPECT_TRUE(attacker.closed_by_server()) << c.what;
        EXPECT_EQ(bystander.progs_count(), 0) << c.what;
    }
    EXPECT_NE(g_log.captured().find("Bad request, connection closed"), std::string::npos);
}

TEST_F(DispatchTest, ClientGoneMidRequestLeavesNothingBehind) {
    {
        // Leaving this scope closes the connection after 3 of the 10 announced value bytes.
        protocol_client quitter(server.port());
        // The key and the first half of a value, then the client goes.
        quitter.send("set property", std::string("half.written"));
        quitter.send_raw(bytes_of_int32(10));
        quitter.send_raw({'a', 'b', 'c'});
        quitter.stream().flush();
    }
    for (int i = 0; i < 3; ++i) {  // whichever thread served the quitter, it serves anew
        protocol_client next(server.port());
        EXPECT_EQ(next.progs_count(), 0);
    }
    // The property is still absent, so a value is stored only once it has been read in full.
    EXPECT_EQ(server.with_core(
                  [](zr_core_base& core) { return core.properties().count("half.written"); }),
              0u);
}

// Each of the two command threads serves one connection at a time, so a third client waits until
// one of them ends.
TEST_F(DispatchTest, ThirdClientIsServedOnceOneOfTwoEnds) {
    auto first = std::make_unique<protocol_client>(server.port());
    protocol_client second(server.port());
    EXPECT_EQ(first->progs_count(), 0);
    EXPECT_EQ(second.progs_count(), 0);

    protocol_client third(server.port());  // completed by the system, waiting in the backlog
    third.send("get rules count").stream().flush();
    // The read runs on its own thread so the test can time it. A timeout after 300ms shows nobody
    // answers while both threads are busy.
    auto answer = std::async(std::launch::async, [&] { return third.read<int32_t>(); });
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);

    // Closing the first connection frees its thread. The third client is answered, and the second
    // is still served.
    first.reset();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0);
    EXPECT_EQ(third.read<int32_t>(), 10);
    EXPECT_EQ(second.progs_count(), 0);
}

TEST_F(DispatchTest, LoginBelongsToOneConnection) {
    auto first = std::make_unique<protocol_client>(server.port());
    protocol_client other(server.port());
    ASSERT_TRUE(first->login(kLogin.name, kLogin.password));
    EXPECT_EQ(first->call("clear log"), 0);
    // Status 1 means the call needs a login that this connection lacks.
    EXPECT_EQ(other.call("clear log"), 1) << "the other connection has its own login";

    first.reset();  // its thread accepts the next client, which starts logged out
    protocol_client next(server.port());
    EXPECT_EQ(next.call("clear log"), 1);
    // A logout without a login still answers 0 and logs a line.
    EXPECT_EQ(next.call("logout"), 0);
    EXPECT_NE(g_log.captured().find("] Admin logout"), std::string::npos);
}

TEST_F(DispatchTest, LogoutsWithoutALoginCannotFloodTheLog) {
    // Counts every occurrence by searching again from one past the last match.
    auto logout_lines = [] {
        const std::string log = g_log.captured();
        size_t count = 0;
        for (size_t at = log.find("] Admin logout"); at != std::string::npos;
             at = log.find("] Admin logout", at + 1))
            ++count;
        return count;
    };
    protocol_client guest(server.port());
    // All 50 logouts answer 0, but only a few reach the log.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(guest.call("logout"), 0);
    EXPECT_LE(logout_lines(), 10u) << "at most ten a minute from connections without a login";

    // The administrator's own logouts are always logged.
    protocol_client admin(server.port());
    for (int i = 0; i < 3; ++i) {
        // The count is taken before each round, so exactly one new line per administrator logout
        // shows that the limit spent by the guest does not apply here.
        const size_t before = logout_lines();
        ASSERT_TRUE(admin.login(kLogin.name, kLogin.password));
        ASSERT_EQ(admin.call("logout"), 0);
        EXPECT_EQ(logout_lines(), before + 1);
    }
}

TEST_F(DispatchTest, FailedLoginPausesOutsideTheGlobalMutex) {
    protocol_client client(server.port());
    protocol_client other(server.port());
    ASSERT_TRUE(client.login(kLogin.name, kLogin.password));

    const auto sent = clock_type::now();
    // A wrong password on a connection that is already logged in.
    client.send("auth", kLogin.name, std::string("wrong")).stream().flush();
    auto reply = std::async(std::launch::async, [&] { return client.read<int32_t>(); });
    std::this_thread::sleep_for(300ms);  // the failing login is now in its pause

    // The mutex is free and the other connection is answered at once.
    const auto before_lock = clock_type::now();
    { std::lock_guard<std::mutex> lock(g_mutex); }
    // Taking g_mutex quickly shows the failed login's pause does not hold it.
    EXPECT_LT(clock_type::now() - before_lock, 500ms);
    EXPECT_EQ(other.progs_count(), 0);
    // The failed login has not been answered yet, so its pause is still running.
    EXPECT_EQ(reply.wait_for(0ms), std::future_status::timeout);

    // Status 2 is the failure, and it arrives no earlier than a second after sending.
    EXPECT_EQ(reply.get(), 2);
    EXPECT_GE(clock_type::now() - sent, 1000ms);
    EXPECT_EQ(client.call("clear log"), 0) << "a failed login keeps the earlier login";
    EXPECT_NE(g_log.captured().find("] Admin authentification failure"), std::string::npos);
}

// A password value containing a NUL byte makes executing the request fail. Only this connection
// closes, and the stored password stays as it was.
TEST_F(DispatchTest, FailureWhileExecutingClosesOnlyThatConnection) {
    protocol_client bystander(server.port());
    protocol_client client(server.port());
    ASSERT_TRUE(client.login(kLogin.name, kLogin.password));
    client.send("set property", std::string("user.password"), std::string("a\0b", 3));
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(bystander.progs_count(), 0);
    EXPECT_NE(g_log.captured().find("Request failed, connection closed"), std::string::npos);
    protocol_client again(server.port());
    EXPECT_TRUE(again.login(kLogin.name, kLogin.password)) << "the password is unchanged";
}

// One client sits idle. The other has announced 20 name bytes and sent 3, so both threads are
// blocked reading. Stopping must still end within two seconds.
TEST_F(DispatchTest, StopEndsThreadsBlockedOnClients) {
    protocol_client idle(server.port());
    protocol_client half(server.port());
    EXPECT_EQ(idle.progs_count(), 0);
    half.send_raw(bytes_of_int32(20)).send_raw({'g', 'e', 't'}).stream().flush();
    std::this_thread::sleep_for(100ms);
    const auto before = clock_type::now();
    server.stop();
    EXPECT_LT(clock_type::now() - before, 2s);
    EXPECT_TRUE(idle.closed_by_server());
}

}  // namespace
