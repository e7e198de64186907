// A nested loop that refuses to end holds the orderly end up for ever: the forced end must end
// the process anyway. The real main window, its quitting, the registry of nested loops and the
// client's signal wiring run in a helper process (this program started again with the helper
// test selected), inside a modal dialog that ignores every request to end. The test gives the
// helper its first end (SIGTERM, a logout's SIGTERM and SIGHUP 1 ms apart, File > Quit, or a
// lost server), sees the process stay because the dialog refuses, and then either sends a
// second SIGTERM or SIGHUP, which must end it at once, or sends nothing, and the deadline must
// end it 10 s after the first end. The exit code is the first end's (1 after the lost server,
// else 0), and the single-instance lock goes with the process. Without the refusing dialog, a
// logout's pair of signals is one end, and an orderly one.

#include <gtest/gtest.h>
#include <signal.h>
#include <wx/app.h>
#include <wx/dialog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "client/proxy/core_client.h"
#include "client/proxy/instance_lock.h"
#include "client/shell/forced_end.h"
#include "client/shell/my_app.h"
#include "client/shell/my_frame.h"
#include "client/ui/imager.h"
#include "common/smstream.h"
#include "desktop.h"
#include "platform/socket.h"
#include "protocol_client.h"
#include "server_fixture.h"
#include "tests/client/scripted_prompter.h"
#include "tests/client/ui/stderr_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// What the helper is given by the test.
const char* const kPortVariable = "PLADORN_REFUSING_HELPER_PORT";
const char* const kQuitVariable = "PLADORN_REFUSING_HELPER_QUIT";
const char* const kLockVariable = "PLADORN_REFUSING_HELPER_LOCK";
const char* const kIdleVariable = "PLADORN_REFUSING_HELPER_IDLE";
// What the helper tells the test, one line each on its standard output.
const char* const kReady = "helper: the refusing loop runs";
const char* const kAsked = "helper: asked to end, refused";
const char* const kEndedInOrder = "helper: the event loop returned, the lock released";

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// A modal dialog whose loop never returns: every request to end it is refused.
class RefusingDialog final : public wxDialog {
  public:
    explicit RefusingDialog(wxWindow* parent) : wxDialog(parent, wxID_ANY, "Refusing") {}
    void EndModal(int) override { Say(kAsked); }
};

// The helper: the client's ending machinery around a loop that refuses (it never returns on its
// own; the test ends it), or, when the test says idle, the main event loop as the program runs
// it, which returns after an orderly end.
TEST(RefusingLoopHelper, HoldsTheEndUp) {
    const char* port = std::getenv(kPortVariable);
    if (port == nullptr) GTEST_SKIP() << "started by RefusingLoop only";
    smstream stream(platform::loopback_address(static_cast<uint16_t>(std::atoi(port))));
    stream.open();
    ASSERT_TRUE(stream.is_connected());
    stream.set_wait_timeout(5000);
    CoreClient client(stream);
    g_core_client = &client;
    Imager imager;
    g_imager = &imager;
    ScriptedPrompter prompter;
    const char* quit = std::getenv(kQuitVariable);
    if (quit != nullptr && std::string(quit) == "1") prompter.answers.push_back(wxYES);

    // Taken and released as the program does, at its start and in OnExit.
    auto lock = std::make_unique<instance_lock>(std::getenv(kLockVariable));
    ASSERT_EQ(lock->result(), instance_lock::outcome::held);
    MyApp::InstallEndSignals();
    auto* frame = new MyFrame;
    frame->PostInit();
    if (const char* idle = std::getenv(kIdleVariable);
        idle != nullptr && std::string(idle) == "1") {
        wxTheApp->CallAfter([] { Say(kReady); });
        wxTheApp->OnRun();
        lock.reset();
        Say(kEndedInOrder);
        return;
    }
    RefusingDialog dialog(frame);
    wxTheApp->CallAfter([&] {
        Say(kReady);
        if (!prompter.answers.empty()) frame->Quit();
    });
    dialog.ShowModal();
    ADD_FAILURE() << "the refusing loop returned";
}

// A logout: SIGTERM and, 1 ms later, SIGHUP, as systemd ends the processes of a session.
enum class first_end { sigterm, logout, file_quit, lost_server };
enum class second_end { sigterm, sighup, none };

struct refusing_case {
    first_end first;
    second_end second;
    int code;
    bool refusing = true;  // else the client is idle, and the first end must end it in order
};

std::string name_of(const refusing_case& c) {
    static const char* const firsts[] = {"Sigterm", "Logout", "FileQuit", "LostServer"};
    static const char* const seconds[] = {"ThenSigterm", "ThenSighup", "ThenTheDeadline"};
    if (!c.refusing) return std::string("Idle") + firsts[static_cast<int>(c.first)] + "InOrder";
    return std::string(firsts[static_cast<int>(c.first)]) + seconds[static_cast<int>(c.second)];
}

void PrintTo(const refusing_case& c, std::ostream* out) {
    *out << name_of(c);
}

class RefusingLoop : public ::testing::TestWithParam<refusing_case> {
  protected:
    // Waits until the helper's standard output holds the line.
    bool wait_line(child_program& helper, const std::string& line,
                   std::chrono::milliseconds timeout) {
        const auto deadline = steady::now() + timeout;
        while (steady::now() < deadline) {
            if (helper.out().find(line + "\n") != std::string::npos) return true;
            if (!helper.running()) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST_P(RefusingLoop, EndsInTime) {
    const refusing_case c = GetParam();
    running_server server(std::make_pair(std::string("admin"), std::string("pw-1234")));
    ASSERT_TRUE(
        protocol_client(server.port())
            .set_as_administrator("admin", "pw-1234", {{"first_run", "n"}, {"tips:is_show", "n"}}));
    const std::string dir = server.installation().dir();
    const std::string lock = dir + "/" + kInstanceLockName;
    child_program helper(
        {fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=RefusingLoopHelper.HoldsTheEndUp"},
        environment_with({{kPortVariable, std::to_string(server.port())},
                          {kQuitVariable, c.first == first_end::file_quit ? "1" : "0"},
                          {kLockVariable, lock},
                          {kIdleVariable, c.refusing ? "0" : "1"}}),
        dir + "/helper");
    const auto report = [&] { return "\n" + helper.out() + helper.err(); };
    ASSERT_TRUE(wait_line(helper, kReady, 30s)) << report();
    ASSERT_TRUE(instance_lock(lock).another_running()) << "the helper holds the lock" << report();

    steady::time_point first = steady::now();
    if (c.first == first_end::sigterm || c.first == first_end::logout)
        ::kill(helper.pid(), SIGTERM);
    if (c.first == first_end::logout) {
        std::this_thread::sleep_for(1ms);
        ::kill(helper.pid(), SIGHUP);
    }
    if (c.first == first_end::lost_server) server.child().stop(SIGKILL);

    std::optional<int> exit;
    if (!c.refusing) {
        // Nothing holds the orderly end up.
        exit = helper.wait_exit(5s);
    } else {
        ASSERT_TRUE(wait_line(helper, kAsked, 10s)) << "the end never reached the loop" << report();
        // Quit and the lost server give the end in the helper, right before it asks the loop.
        if (c.first == first_end::file_quit || c.first == first_end::lost_server)
            first = steady::now();
        // Longer than the second after the first end in which a further signal is part of it.
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(helper.running()) << "the loop refused, yet the first end ended it" << report();
        if (c.second == second_end::none) {
            exit = helper.wait_exit(15s);
            const auto took = steady::now() - first;
            EXPECT_GE(took, 9500ms) << "ended before the deadline";
            EXPECT_LE(took, 12s) << "ended long after the deadline";
        } else {
            ::kill(helper.pid(), c.second == second_end::sigterm ? SIGTERM : SIGHUP);
            const auto sent = steady::now();
            exit = helper.wait_exit(5s);
            EXPECT_LE(steady::now() - sent, 2s) << "the second signal did not end it at once";
        }
    }
    ASSERT_TRUE(exit.has_value()) << "still running" << report();
    EXPECT_EQ(*exit, c.code) << report();
    EXPECT_EQ(helper.out().find(kEndedInOrder) != std::string::npos, !c.refusing)
        << "the orderly end " << (c.refusing ? "ran through a loop that refuses" : "was cut short")
        << report();
    EXPECT_EQ(instance_lock(lock).result(), instance_lock::outcome::held)
        << "the single-instance lock stays after the end";
    EXPECT_EQ(helper.out().find("Failure"), std::string::npos) << report();
    EXPECT_EQ(ToolkitComplaints(helper.err()), "") << report();
}

INSTANTIATE_TEST_SUITE_P(
    FirstAndSecondEnd, RefusingLoop,
    ::testing::Values(refusing_case{first_end::sigterm, second_end::sigterm, 0},
                      refusing_case{first_end::sigterm, second_end::sighup, 0},
                      refusing_case{first_end::sigterm, second_end::none, 0},
                      refusing_case{first_end::logout, second_end::none, 0},
                      refusing_case{first_end::logout, second_end::none, 0, false},
                      refusing_case{first_end::file_quit, second_end::sigterm, 0},
                      refusing_case{first_end::lost_server, second_end::sighup, 1},
                      refusing_case{first_end::lost_server, second_end::none, 1}),
    [](const auto& info) { return name_of(info.param); });

}  // namespace
