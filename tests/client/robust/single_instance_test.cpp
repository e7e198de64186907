// One client per user, with the real client and server programs on an X server of the test's
// own: a client that runs keeps a second one from starting (which ends at once, silently), and
// nothing that a client left behind does: not a lock file naming a live process that is not a
// client, not a client killed and not yet reaped (its pid still names a process), not one killed
// right before the next starts. Of two clients started at the same moment, exactly one runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/proxy/instance_lock.h"
#include "desktop.h"
#include "protocol_client.h"
#include "server_fixture.h"
#include "tests/client/ui/stderr_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The main window's title ("Pladorn ... Edition ..."), matched by xdotool ignoring case.
const char* const kFrameTitle = "^Pladorn .*Edition";
// The exit code of a second client, which ends before its event loop runs.
constexpr int kSecondCopyCode = 255;
constexpr auto kAppear = 30s;

// What was there before the client under test starts.
enum class before {
    stale_lock_files,  // lock files naming a live process that is not a client
    killed_unreaped,   // a client killed with SIGKILL, not yet reaped by its parent
    killed_at_once,    // a client killed with SIGKILL right before the next one starts
    running,           // a client that runs
};

std::string name_of(before b) {
    static const char* const names[] = {"StaleLockFiles", "KilledNotYetReaped",
                                        "KilledThenANewOneAtOnce", "ARunningClient"};
    return names[static_cast<int>(b)];
}

void PrintTo(before b, std::ostream* out) {
    *out << name_of(b);
}

// One desktop and one server for every case; each case has a home (and runtime folder) of its
// own.
class SingleInstance : public ::testing::TestWithParam<before> {
  public:
    static void TearDownTestSuite() {
        server_.reset();
        installation_.reset();
        desktop_.reset();
    }

  protected:
    void SetUp() override {
        if (!desktop_tools_available()) GTEST_SKIP() << "Xvfb, xdotool or trayer missing";
        if (!desktop_) {
            desktop_ = std::make_unique<private_desktop>(false);
            installation_ = std::make_unique<temp_installation>();
            installation_->write_default_login("admin", "pw-1234");
            server_ = std::make_unique<server_child>(*installation_);
            ASSERT_TRUE(server_->wait_ready()) << server_->err();
            ASSERT_TRUE(
                protocol_client(server_->port())
                    .set_as_administrator(
                        "admin", "pw-1234",
                        {{"first_run", "n"}, {"tips:is_show", "n"}, {"user.load.minimized", "n"}}));
        }
        home_ = desktop_->dir() + "/home-" + std::to_string(++cases_);
        fs::create_directories(home_);
    }

    std::unique_ptr<child_program> start_client() {
        return std::make_unique<child_program>(
            std::vector<std::string>{client_program_path()},
            client_environment(*desktop_, home_, server_->port(), installation_->registry_file(),
                               {{"PLADORN_MESSAGES_TO_STDERR", "1"}}),
            desktop_->dir() + "/pladorn-" + std::to_string(++started_));
    }

    // The client's main window appears, and it goes on running.
    void expect_runs(child_program& client) {
        const one_window frame = desktop_->wait_one_window(
            {.pid = client.pid(), .name = kFrameTitle, .min_width = 65}, kAppear);
        EXPECT_TRUE(frame) << "the client does not start: " << frame.failure << "\n"
                           << client.err();
        EXPECT_TRUE(client.running()) << client.err();
    }

    // The client ended at once, silently: no window, no message, no complaint.
    void expect_second_copy(child_program& client) {
        const std::optional<int> code = client.wait_exit(kAppear);
        ASSERT_TRUE(code.has_value()) << "a second client runs\n" << client.err();
        EXPECT_EQ(*code, kSecondCopyCode) << client.err();
        const std::string err = client.err();
        EXPECT_EQ(err.find("pladorn message ["), std::string::npos) << err;
        EXPECT_EQ(ToolkitComplaints(err), "") << err;
    }

    // Ends a client in order, as at the end of a desktop session.
    static void end(child_program& client) {
        ::kill(client.pid(), SIGTERM);
        EXPECT_EQ(client.wait_exit(10s), 0) << client.err();
    }

    static std::unique_ptr<private_desktop> desktop_;
    static std::unique_ptr<temp_installation> installation_;
    static std::unique_ptr<server_child> server_;
    static int cases_;
    static int started_;
    std::string home_;
};

std::unique_ptr<private_desktop> SingleInstance::desktop_;
std::unique_ptr<temp_installation> SingleInstance::installation_;
std::unique_ptr<server_child> SingleInstance::server_;
int SingleInstance::cases_ = 0;
int SingleInstance::started_ = 0;

// Waits until the child has exited, without reaping it: its pid still names a process.
bool wait_zombie(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_P(SingleInstance, OnlyARunningClientKeepsTheNextFromStarting) {
    const before b = GetParam();
    std::unique_ptr<child_program> first;
    if (b == before::stale_lock_files) {
        // The pid of a live process that is not a client (this test's own), in files made as
        // the clients make them, for the user alone.
        for (const char* name : {"Pladorn_client", kInstanceLockName}) {
            const std::string path = home_ + "/" + name;
            std::ofstream(path) << ::getpid() << "\n";
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        }
    } else {
        first = start_client();
        expect_runs(*first);
        if (HasFailure()) return;
    }
    if (b == before::killed_unreaped || b == before::killed_at_once) {
        ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    }
    if (b == before::killed_unreaped) {
        ASSERT_TRUE(wait_zombie(first->pid()));
        ASSERT_EQ(::kill(first->pid(), 0), 0) << "the killed client is still unreaped";
    }

    const std::unique_ptr<child_program> next = start_client();
    if (b == before::running) {
        expect_second_copy(*next);
        EXPECT_TRUE(first->running()) << "the running client is disturbed\n" << first->err();
        end(*first);
    } else {
        expect_runs(*next);
        end(*next);
    }
}

INSTANTIATE_TEST_SUITE_P(WhatWasThere, SingleInstance,
                         ::testing::Values(before::stale_lock_files, before::killed_unreaped,
                                           before::killed_at_once, before::running),
                         [](const auto& info) { return name_of(info.param); });

// Started together, a few times over: exactly one runs and the other ends as a second copy.
TEST_F(SingleInstance, OfTwoStartedAtOnceExactlyOneRuns) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::unique_ptr<child_program> a = start_client();
        std::unique_ptr<child_program> b = start_client();
        std::optional<int> code;
        for (int i = 0; i < 1500 && !code; ++i) {
            if ((code = b->wait_exit(0ms))) break;
            if ((code = a->wait_exit(0ms))) std::swap(a, b);
            if (!code) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(code.has_value()) << "both still run\n" << a->err() << b->err();
        expect_second_copy(*b);
        expect_runs(*a);
        end(*a);
    }
}

}  // namespace
