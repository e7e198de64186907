// The real client program against the real server program, on an X server of its own: the
// server is stopped, killed, restarted or stalled while the client is shown, hidden in the
// notification area, or inside a modal dialog. Every case must end the same way: one message
// that the connection was lost, the single-instance lock released and exit code 1.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "client/shell/lost_connection.h"
#include "desktop.h"
#include "protocol_client.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class when { shown, hidden, first_run_dialog, tip_dialog };
enum class how { sigterm, sigkill, restart, stall };

struct lost_case {
    when state;
    how cause;
};

std::string name_of(const lost_case& c) {
    static const char* const states[] = {"Shown", "Hidden", "FirstRunDialog", "TipDialog"};
    static const char* const causes[] = {"Sigterm", "Sigkill", "Restart", "Stall"};
    return std::string(states[static_cast<int>(c.state)]) + causes[static_cast<int>(c.cause)];
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The main window's title ("Pladorn ... Edition ..."); xdotool matches names ignoring case, and
// the tray icon's window is called "pladorn".
const char* const kFrameTitle = "^Pladorn .*Edition";

class LostServer : public ::testing::TestWithParam<lost_case> {};

TEST_P(LostServer, TellsOnceAndEndsInOrder) {
    if (!desktop_tools_available()) GTEST_SKIP() << "Xvfb, xdotool or trayer missing";
    const lost_case c = GetParam();
    private_desktop desktop(c.state == when::hidden);
    temp_installation installation;
    installation.write_default_login("admin", "pw-1234");
    const uint16_t port = free_port();
    auto server = std::make_unique<server_child>(installation, port);
    ASSERT_TRUE(server->wait_ready()) << server->err();
    {
        protocol_client setup(port);
        if (c.state != when::first_run_dialog) {
            ASSERT_TRUE(setup.set_as_administrator("admin", "pw-1234", {{"first_run", "n"}}));
        }
        ASSERT_EQ(setup.call("set property", std::string("tips:is_show"),
                             std::string(c.state == when::tip_dialog ? "y" : "n")),
                  0);
        ASSERT_EQ(setup.call("set property", std::string("user.load.minimized"),
                             std::string(c.state == when::hidden ? "y" : "n")),
                  0);
    }

    const std::string home = desktop.dir() + "/home";
    fs::create_directories(home);
    child_program client({client_program_path()},
                         client_environment(desktop, home, port, installation.registry_file(),
                                            {{"PLADORN_REPLY_TIMEOUT_MS", "1000"},
                                             {"PLADORN_MESSAGES_TO_STDERR", "1"}}),
                         desktop.dir() + "/pladorn");

    // The window (or the tray icon) that shows the client is ready.
    window_query ready{.pid = client.pid(), .name = kFrameTitle, .min_width = 65};
    switch (c.state) {
        case when::shown:
            break;
        case when::hidden:
            // A window never shown has no X window yet: the icon, at the tray's size once
            // embedded, is what appears.
            ready = {.pid = client.pid(), .name = "^pladorn$", .min_width = 8, .max_width = 32};
            break;
        case when::first_run_dialog:
            ready.name = "^Administration information$";
            break;
        case when::tip_dialog:
            ready.name = "^Tip of the Day$";
            break;
    }
    const one_window shown = desktop.wait_one_window(ready, 30s);
    ASSERT_TRUE(shown) << shown.failure << "\n" << client.err();
    if (c.state == when::hidden) {
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(describe(desktop.windows({.pid = client.pid(), .name = kFrameTitle})), "none")
            << "the window starts hidden in the notification area";
    }
    std::this_thread::sleep_for(500ms);  // a few ticks of the running client
    ASSERT_TRUE(client.running()) << client.err();
    ASSERT_TRUE(client_lock_held(home)) << "the single-instance lock is held";

    switch (c.cause) {
        case how::sigterm:
            server->stop(SIGTERM);
            break;
        case how::sigkill:
            server->stop(SIGKILL);
            break;
        case how::restart:
            server->stop(SIGTERM);
            server = std::make_unique<server_child>(installation, port);
            ASSERT_TRUE(server->wait_ready()) << server->err();
            break;
        case how::stall:
            ::kill(server->pid(), SIGSTOP);
            break;
    }

    const std::optional<int> code = client.wait_exit(30s);
    if (c.cause == how::stall) ::kill(server->pid(), SIGCONT);
    ASSERT_TRUE(code.has_value()) << "the client hangs\n" << client.err();
    const std::string err = client.err();
    EXPECT_EQ(*code, 1) << err;
    EXPECT_EQ(count_of(err, "pladorn message ["), 1u) << err;
    EXPECT_EQ(count_of(err, "connection to the Pladorn server was lost"), 1u) << err;
    EXPECT_FALSE(client_lock_held(home)) << "the lock is released";
    // A client that spun after the loss would have burnt seconds of processor time.
    EXPECT_LT(client.cpu_ms(), 15000) << "processor time " << client.cpu_ms() << " ms";
}

std::vector<lost_case> all_cases() {
    std::vector<lost_case> cases;
    for (when w : {when::shown, when::hidden, when::first_run_dialog, when::tip_dialog})
        for (how h : {how::sigterm, how::sigkill, how::restart, how::stall})
            cases.push_back({w, h});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(WhenAndHow, LostServer, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return name_of(info.param); });

TEST(ReplyTimeout, ThirtySecondsUnlessTheEnvironmentSetsAPlainNumber) {
    unsetenv("PLADORN_REPLY_TIMEOUT_MS");
    EXPECT_EQ(reply_timeout_ms_from_environment(), 30000);
    setenv("PLADORN_REPLY_TIMEOUT_MS", "1000", 1);
    EXPECT_EQ(reply_timeout_ms_from_environment(), 1000);
    for (const char* bad : {"0", "-5", "12x", "", "600001", "99999999999"}) {
        setenv("PLADORN_REPLY_TIMEOUT_MS", bad, 1);
        EXPECT_EQ(reply_timeout_ms_from_environment(), 30000) << bad;
    }
    unsetenv("PLADORN_REPLY_TIMEOUT_MS");
}

}  // namespace
