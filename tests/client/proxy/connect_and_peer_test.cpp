// The start-up connect loop and the check of the peer before credentials are sent.

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "client/proxy/connect_loop.h"
#include "client/proxy/core_client.h"
#include "client/proxy/server_peer.h"
#include "common/smstream.h"
#include "fake_server.h"
#include "platform/socket.h"
#include "temp_dir.h"

namespace {

// Builds an IPv4 socket address from dotted text and a host-order port; htons stores the port in
// the network byte order that sockaddr_in holds and the table lookups compare against.
sockaddr_in at(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A socket table laid out like Linux's /proc/net/tcp: a header line, then one row per socket with
// hex local and remote address:port pairs and the owning uid after the timer columns. The
// expectations below need row 1 to be the server's end toward the client and row 2 the client's
// end toward the server.
const char* const kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:3039 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:3039 0100007F:A001 01 00000000:00000000 00:00000000 00000000  1001        0 "
    "2 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:A001 0100007F:3039 01 00000000:00000000 00:00000000 00000000  1002        0 "
    "3 1 0000000000000000 20 4 30 10 -1\n";

TEST(ServerPeer, FindsTheOwnerOfOneEnd) {
    const sockaddr_in server = at("127.0.0.1", 12345), client = at("127.0.0.1", 0xA001);
    // The first address names the end whose owner is wanted, so swapping the two arguments picks
    // the other row and the other uid.
    EXPECT_EQ(tcp_socket_owner(kTable, server, client), std::optional<uid_t>(1001));
    EXPECT_EQ(tcp_socket_owner(kTable, client, server), std::optional<uid_t>(1002));
    // A client port that no row pairs with the server end gives no owner.
    EXPECT_EQ(tcp_socket_owner(kTable, server, at("127.0.0.1", 0xA002)), std::nullopt);
    // A header followed by a row of non-hex fields yields no owner, as does an empty table.
    EXPECT_EQ(tcp_socket_owner("garbage\n 0: zz:zz yy:yy 01 a b c d\n", server, client),
              std::nullopt);
    EXPECT_EQ(tcp_socket_owner("", server, client), std::nullopt);
}

class PeerCheck : public ::testing::Test {
  protected:
    PeerCheck() {
        // Creates inst/Data under the temporary directory so the installation the registry names
        // has its data folder.
        dir.write("inst/Data/.keep", "");
        // A registry export whose key has the installation path as its default value;
        // installation_owner takes the owner of that path, and the tests pass this file in place
        // of the system registry.
        registry = dir.write("registry", "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"" +
                                             (dir.path() / "inst").string() + "\"\n");
    }
    TempDir dir;
    std::string registry;
};

TEST_F(PeerCheck, TrustsAPeerOfTheInstallationsOwner) {
    // This process owns both the installation and the listening socket.
    FakeServer server({});
    smstream stream(platform::loopback_address(server.port()));
    stream.open();
    ASSERT_TRUE(stream.is_connected());
    EXPECT_EQ(installation_owner(registry), std::optional<uid_t>(getuid()));
    // Without a table path the check reads the system socket table, finds the owner of the
    // listening end and compares it with the installation owner.
    const peer_verdict v = check_server_peer(stream.native_handle(), registry);
    EXPECT_TRUE(v.trusted) << v.reason;
    stream.close();
    EXPECT_EQ(server.finish(), "");
}

TEST_F(PeerCheck, RefusesWhenTheOwnerDiffersOrIsUnknown) {
    FakeServer server({});
    smstream stream(platform::loopback_address(server.port()));
    stream.open();
    ASSERT_TRUE(stream.is_connected());
    // A socket table that says another user owns the server's end.
    sockaddr_in mine{}, theirs{};
    socklen_t n = sizeof mine;
    // Reads this side's address and the server's, so the forged row can name the server's end as
    // local and ours as remote, the way the server's own row would look.
    getsockname(stream.native_handle(), reinterpret_cast<sockaddr*>(&mine), &n);
    n = sizeof theirs;
    getpeername(stream.native_handle(), reinterpret_cast<sockaddr*>(&theirs), &n);
    char line[256];
    // Addresses are printed as their raw 32-bit values and ports in host order to fill the table's
    // hex fields; the uid getuid()+1 makes the owner differ from the installation's.
    std::snprintf(line, sizeof line,
                  "  sl local rem st q t r uid\n 0: %08X:%04X %08X:%04X 01 0:0 0:0 0 %u 0 9\n",
                  theirs.sin_addr.s_addr, ntohs(theirs.sin_port), mine.sin_addr.s_addr,
                  ntohs(mine.sin_port), static_cast<unsigned>(getuid() + 1));
    const std::string fake_table = dir.write("tcp", line);
    EXPECT_FALSE(check_server_peer(stream.native_handle(), registry, fake_table).trusted);
    // An empty registry file leaves the installation owner unknown, which is refused as well.
    EXPECT_FALSE(check_server_peer(stream.native_handle(), dir.write("empty", "")).trusted);
    // An invalid descriptor has no addresses to look up, so there is nothing to trust.
    EXPECT_FALSE(check_server_peer(-1, registry).trusted);
    stream.close();
    EXPECT_EQ(server.finish(), "");
}

TEST(CredentialCheck, RefusedPeerGetsNoCredentials) {
    // The script expects nothing after the reload: any credential byte would be a difference.
    ScriptedSession session(reload_steps(0, 0, 0, 0));
    // The reload runs inside start, before the check is set, so the check is first consulted by
    // the auth call below.
    CoreClient& client = session.start();
    int asked = 0;
    // The check counts its calls; returning false refuses the peer.
    client.set_credential_check([&] {
        ++asked;
        return false;
    });
    // auth and setting user.username or user.password all carry credentials; the first refusal is
    // remembered, so asked stays at 1 while all three fail.
    EXPECT_FALSE(client.auth("admin", "secret"));
    EXPECT_FALSE(client.set_property("user.username", "admin"));
    EXPECT_FALSE(client.set_property("user.password", "secret"));
    EXPECT_TRUE(client.credentials_refused());
    EXPECT_EQ(asked, 1);
    // A refused peer is not counted as a lost connection.
    EXPECT_FALSE(client.connection_lost());
    EXPECT_EQ(session.finish(), "");
}

// A port that was free a moment ago.
uint16_t closed_port() {
    // Port 0 lets the system pick a free port; closing the listener leaves nothing listening
    // there, so connects are refused until something binds it again.
    int fd = platform::make_listener(0, 1);
    const uint16_t port = platform::bound_port(fd);
    platform::close_socket(fd);
    return port;
}

TEST(ConnectLoop, RetriesThenGivesUp) {
    smstream stream(platform::loopback_address(closed_port()));
    std::vector<std::chrono::milliseconds> sleeps;
    // Four attempts with a 7 ms pause; the sleep function is injected, so the test records pauses
    // instead of waiting.
    EXPECT_FALSE(connect_with_retries(stream, {4, std::chrono::milliseconds(7)},
                                      [&](auto d) { sleeps.push_back(d); }));
    EXPECT_EQ(sleeps.size(), 4u);  // a pause after every failed attempt, the last one included
    EXPECT_EQ(sleeps.back(), std::chrono::milliseconds(7));
}

TEST(ConnectLoop, FindsAServerThatStartsWhileWaiting) {
    const uint16_t port = closed_port();
    smstream stream(platform::loopback_address(port));
    int pauses = 0;
    int listener = -1;
    // Zero delay and at most ten attempts; on the second pause a listener starts on the port, so
    // the third attempt connects and no further pause follows.
    EXPECT_TRUE(connect_with_retries(stream, {10, std::chrono::milliseconds(0)}, [&](auto) {
        if (++pauses == 2) listener = platform::make_listener(port, 2);
    }));
    EXPECT_EQ(pauses, 2);
    stream.close();
    platform::close_socket(listener);
}

TEST(ConnectLoop, PlanFromTheEnvironment) {
    setenv("PLADORN_CONNECT_ATTEMPTS", "3", 1);
    setenv("PLADORN_CONNECT_DELAY_MS", "250", 1);
    // Both values are taken from the environment when they are set and valid.
    connect_plan plan = connect_plan_from_environment();
    EXPECT_EQ(plan.attempts, 3);
    EXPECT_EQ(plan.delay, std::chrono::milliseconds(250));
    // An attempt count of 0 and a delay with trailing letters are not accepted; each falls back to
    // its default of 300 attempts and 1000 ms.
    setenv("PLADORN_CONNECT_ATTEMPTS", "0", 1);
    setenv("PLADORN_CONNECT_DELAY_MS", "12x", 1);
    plan = connect_plan_from_environment();
    EXPECT_EQ(plan.attempts, 300);
    EXPECT_EQ(plan.delay, std::chrono::milliseconds(1000));
    // Unsetting keeps these values from reaching later tests in the same process.
    unsetenv("PLADORN_CONNECT_ATTEMPTS");
    unsetenv("PLADORN_CONNECT_DELAY_MS");
}

}  // namespace
