// The real client program against the real server program while the server already serves two
// other connections: the system queues the client's connection, and the client waits for the
// server to take it, however much longer than its reply limit that takes, with no window and no
// message meanwhile; then it starts as usual.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "desktop.h"
#include "protocol_client.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The main window's title ("Pladorn ... Edition ..."), matched by xdotool ignoring case.
const char* const kFrameTitle = "^Pladorn .*Edition";

TEST(QueuedClient, WaitsForTheServerToTakeItsConnectionThenStarts) {
    if (!desktop_tools_available()) GTEST_SKIP() << "Xvfb, xdotool or trayer missing";
    private_desktop desktop(false);
    temp_installation installation;
    installation.write_default_login("admin", "pw-1234");
    const uint16_t port = free_port();
    server_child server(installation, port);
    ASSERT_TRUE(server.wait_ready()) << server.err();
    ASSERT_TRUE(protocol_client(port).set_as_administrator(
        "admin", "pw-1234",
        {{"first_run", "n"}, {"tips:is_show", "n"}, {"user.load.minimized", "n"}}));

    // Two connections that hold both command threads: each has had an answer.
    protocol_client first(port), second(port);
    ASSERT_GE(first.progs_count(), 0);
    ASSERT_GE(second.progs_count(), 0);

    const std::string home = desktop.dir() + "/home";
    fs::create_directories(home);
    constexpr auto reply_limit = 500ms;
    child_program client(
        {client_program_path()},
        client_environment(desktop, home, port, installation.registry_file(),
                           {{"PLADORN_REPLY_TIMEOUT_MS", std::to_string(reply_limit.count())},
                            {"PLADORN_MESSAGES_TO_STDERR", "1"}}),
        desktop.dir() + "/pladorn");

    // Many reply limits long, the client waits: no window, no message, still running.
    std::this_thread::sleep_for(8 * reply_limit);
    ASSERT_TRUE(client.running()) << client.err();
    EXPECT_FALSE(desktop.xdotool(
        {"search", "--onlyvisible", "--pid", std::to_string(client.pid()), "--name", "."}))
        << "no window while the client waits";
    EXPECT_EQ(client.err().find("pladorn message ["), std::string::npos) << client.err();
    ASSERT_GE(second.progs_count(), 0) << "the server goes on serving the others";

    // One of the two leaves: the server takes the queued connection and the client starts.
    first.close();
    ASSERT_TRUE(desktop.wait_window(kFrameTitle, true, 30s)) << client.err();
    std::this_thread::sleep_for(500ms);  // a few ticks of the running client
    ASSERT_TRUE(client.running()) << client.err();
    EXPECT_EQ(client.err().find("pladorn message ["), std::string::npos) << client.err();

    // It ends in order, as at the end of a desktop session.
    ::kill(client.pid(), SIGTERM);
    const std::optional<int> code = client.wait_exit(30s);
    ASSERT_TRUE(code.has_value()) << "the client hangs\n" << client.err();
    EXPECT_EQ(*code, 0) << client.err();
    EXPECT_FALSE(client_lock_held(home)) << "the lock is released";
}

}  // namespace
