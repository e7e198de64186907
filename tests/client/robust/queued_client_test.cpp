// The real client program against the real server program while the server already serves two
// other connections: the system queues the client's connection, and the client waits for the
// server to take it, however much longer than its reply limit that takes, with no window and no
// message meanwhile; then it starts as usual. A client that waits so, or waits for a server
// stopped with SIGSTOP, ends at once on SIGTERM, SIGHUP or a logout's pair of them, with exit
// code 0 and its lock released; inside the first-run dialog, the last step of the start, it
// ends in order.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/shell/forced_end.h"
#include "desktop.h"
#include "protocol_client.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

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

// Where the starting client waits when the end comes.
enum class waiting { queued, stopped_server, first_run_dialog };
enum class end_signal { sigterm, sighup, logout_pair };

struct start_end_case {
    waiting where;
    end_signal end;
};

void PrintTo(const start_end_case& c, std::ostream* out) {
    static const char* const wheres[] = {"Queued", "StoppedServer", "FirstRunDialog"};
    static const char* const ends[] = {"Sigterm", "Sighup", "LogoutPair"};
    *out << wheres[static_cast<int>(c.where)] << ends[static_cast<int>(c.end)];
}

// One desktop and one server for every case: each case leaves the server as it found it.
class EndWhileStarting : public ::testing::TestWithParam<start_end_case> {
  public:
    static void TearDownTestSuite() {
        server_.reset();
        installation_.reset();
        desktop_.reset();
    }

  protected:
    void SetUp() override {
        if (!desktop_tools_available()) GTEST_SKIP() << "Xvfb, xdotool or trayer missing";
        if (server_) return;
        desktop_ = std::make_unique<private_desktop>(false);
        installation_ = std::make_unique<temp_installation>();
        installation_->write_default_login("admin", "pw-1234");
        server_ = std::make_unique<server_child>(*installation_);
        ASSERT_TRUE(server_->wait_ready()) << server_->err();
        ASSERT_TRUE(protocol_client(server_->port())
                        .set_as_administrator("admin", "pw-1234", {{"first_run", "n"}}));
    }
    void TearDown() override {
        // A failed case may leave the server in any state: the next one starts a new one.
        if (HasFailure()) TearDownTestSuite();
    }

    static std::unique_ptr<private_desktop> desktop_;
    static std::unique_ptr<temp_installation> installation_;
    static std::unique_ptr<server_child> server_;
};

std::unique_ptr<private_desktop> EndWhileStarting::desktop_;
std::unique_ptr<temp_installation> EndWhileStarting::installation_;
std::unique_ptr<server_child> EndWhileStarting::server_;

TEST_P(EndWhileStarting, EndsAtOnceWithCodeZeroAndTheLockReleased) {
    const start_end_case c = GetParam();
    const uint16_t port = server_->port();
    // Two connections that hold both command threads, each answered once; or a stopped server,
    // whose kernel still makes the connection.
    std::optional<protocol_client> first, second;
    if (c.where == waiting::queued) {
        first.emplace(port);
        second.emplace(port);
        ASSERT_GE(first->progs_count(), 0);
        ASSERT_GE(second->progs_count(), 0);
    } else if (c.where == waiting::stopped_server) {
        ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    } else {
        ASSERT_TRUE(
            protocol_client(port).set_as_administrator("admin", "pw-1234", {{"first_run", "y"}}));
    }

    static int started = 0;
    const std::string home = desktop_->dir() + "/home-" + std::to_string(++started);
    fs::create_directories(home);
    child_program client({client_program_path()},
                         client_environment(*desktop_, home, port, installation_->registry_file(),
                                            {{"PLADORN_REPLY_TIMEOUT_MS", "500"},
                                             {"PLADORN_MESSAGES_TO_STDERR", "1"}}),
                         desktop_->dir() + "/pladorn-" + std::to_string(started));
    // Connected, and so waiting for the first answer, which does not come; or in the dialog.
    const bool connected = wait_connected(client.pid(), port, 30s);
    std::optional<one_window> dialog;
    if (c.where == waiting::first_run_dialog)
        dialog = desktop_->wait_one_window(
            {.pid = client.pid(), .name = "^Administration information$"}, 30s);
    std::this_thread::sleep_for(200ms);  // into the first request's wait, or the dialog's loop
    const bool held = client_lock_held(home);

    const steady::time_point sent = steady::now();
    switch (c.end) {
        case end_signal::sigterm:
            ::kill(client.pid(), SIGTERM);
            break;
        case end_signal::sighup:
            ::kill(client.pid(), SIGHUP);
            break;
        case end_signal::logout_pair:
            ::kill(client.pid(), SIGTERM);
            ::kill(client.pid(), SIGHUP);
            break;
    }
    const std::optional<int> code = client.wait_exit(kForcedEndDeadline);
    const auto took = steady::now() - sent;
    // The server as the case found it, whatever the client did.
    if (c.where == waiting::stopped_server) ::kill(server_->pid(), SIGCONT);
    if (c.where == waiting::first_run_dialog) {
        EXPECT_TRUE(
            protocol_client(port).set_as_administrator("admin", "pw-1234", {{"first_run", "n"}}));
    }

    ASSERT_TRUE(connected) << "the client never connected\n" << client.err();
    if (dialog) {
        ASSERT_TRUE(*dialog) << dialog->failure << "\n" << client.err();
    }
    EXPECT_TRUE(held) << "the lock is held while the client waits";
    ASSERT_TRUE(code.has_value()) << "still running " << kForcedEndDeadline.count()
                                  << " s after the signal\n"
                                  << client.err();
    EXPECT_EQ(*code, 0) << "128 + the signal: killed by it\n" << client.err();
    EXPECT_LT(took, kForcedEndDeadline);
    EXPECT_FALSE(client_lock_held(home)) << "the lock is released";
    EXPECT_EQ(client.err().find("pladorn message ["), std::string::npos) << client.err();
    if (c.where != waiting::first_run_dialog) {
        EXPECT_FALSE(desktop_->xdotool(
            {"search", "--onlyvisible", "--pid", std::to_string(client.pid()), "--name", "."}))
            << "no window";
    }
}

std::vector<start_end_case> start_end_cases() {
    std::vector<start_end_case> cases;
    for (waiting w : {waiting::queued, waiting::stopped_server})
        for (end_signal e : {end_signal::sigterm, end_signal::sighup, end_signal::logout_pair})
            cases.push_back({w, e});
    cases.push_back({waiting::first_run_dialog, end_signal::logout_pair});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(WhereAndHow, EndWhileStarting, ::testing::ValuesIn(start_end_cases()),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

}  // namespace
