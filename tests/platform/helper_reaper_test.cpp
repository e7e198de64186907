// Ending and reaping helpers that their user may hold: what a helper started goes with it, and
// one that cannot be reaped is never waited for, is reaped once let go, and is counted.
#include "platform/helper_reaper.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "platform/testing/children.h"
#include "platform/testing/eventually.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A helper in a session of its own, running `script`, with its standard output connected.
spawn_request helper(const std::string& script) {
    spawn_request request;
    request.argv = {"/bin/sh", "-c", script};
    request.env = {"PATH=/usr/bin:/bin"};
    request.own_group = true;
    request.connect_output = true;
    return request;
}

// The first line the helper wrote, as a pid.
pid_t read_pid(const spawned_child& child) {
    std::string line;
    char c;
    while (::read(child.output.get(), &c, 1) == 1 && c != '\n') line += c;
    return static_cast<pid_t>(std::stol(line));
}

class Reaper : public ::testing::Test {
  protected:
    std::vector<std::string> reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

    std::mutex mutex_;
    std::vector<std::string> reports_;  // guarded by mutex_
    HelperReaper reaper_{[this](const std::string& line) {
                             std::lock_guard<std::mutex> lock(mutex_);
                             reports_.push_back(line);
                         },
                         100ms};
};

TEST_F(Reaper, WhatAHelperStartedGoesWithIt) {
    struct Case {
        const char* what;
        const char* script;
        bool ended_by_us;
    };
    const Case cases[] = {
        {"ended while it runs", "sleep 60 & echo $!; exec sleep 60", true},
        {"exited on its own", "sleep 60 & echo $!; exit 3", false},
    };
    // What the helper started comes to the test once the helper is gone, to be reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<spawned_child> started = reaper_.start(helper(c.script));
        ASSERT_TRUE(started);
        const pid_t left = read_pid(*started);
        if (c.ended_by_us) {
            reaper_.end(started->pid);
        } else {
            std::optional<int> status;
            ASSERT_TRUE(eventually(
                [&] { return (status = reaper_.try_reap(started->pid)).has_value(); }, 2s));
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
        }
        EXPECT_TRUE(eventually([&] { return reaper_.unreaped() == 0; }, 2s));
        EXPECT_TRUE(eventually([&] { return process_ended(left); }, 2s))
            << "what it started lives on";
        EXPECT_TRUE(eventually([&] { return ::waitpid(left, nullptr, WNOHANG) == left; }, 2s));
        EXPECT_TRUE(child_processes(::getpid()).empty());
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(reports().empty());
}

TEST_F(Reaper, AHelperHeldByATracerIsNeverWaitedForAndReapedWhenLetGo) {
    std::optional<spawned_child> first = reaper_.start(helper("exec sleep 60"));
    std::optional<spawned_child> second = reaper_.start(helper("exec sleep 60"));
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(reaper_.start(helper("exec sleep 60"))) << "a third while two run";
    NeverWaitingTracer hold_first(first->pid), hold_second(second->pid);
    ASSERT_EQ(hold_first.error(), 0) << "ptrace refused";
    ASSERT_EQ(hold_second.error(), 0);

    const Clock::time_point ending = Clock::now();
    reaper_.end(first->pid);
    reaper_.end(second->pid);
    EXPECT_LT(Clock::now() - ending, 500ms);  // a wait for them would never end
    EXPECT_TRUE(eventually([&] { return reports().size() == 1; }, 2s));
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(reports().size(), 1u) << "a helper that will not go is told once";
    EXPECT_EQ(
        reports()[0].rfind("The sound helper " + std::to_string(first->pid) + " did not go", 0), 0u)
        << reports()[0];
    EXPECT_EQ(reaper_.unreaped(), 2u);

    // No room for a third helper, said once.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(reaper_.wait_for_room(sleep_waiter));
    EXPECT_FALSE(reaper_.start(helper("exec sleep 60")));
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1].rfind("Two sound helpers that were ended have not gone", 0), 0u)
        << reports()[1];
    const ToneWaiter stop = [](std::chrono::milliseconds) { return false; };
    EXPECT_FALSE(reaper_.wait_for_room(stop));

    // Let go, each is reaped, and there is room again.
    hold_first.release();
    EXPECT_TRUE(eventually([&] { return reaper_.unreaped() == 1; }, 2s));
    EXPECT_TRUE(reaper_.wait_for_room(stop));
    hold_second.release();
    EXPECT_TRUE(eventually([&] { return child_processes(::getpid()).empty(); }, 2s));
    EXPECT_EQ(reaper_.unreaped(), 0u);
    EXPECT_EQ(reports().size(), 2u);
}

}  // namespace
}  // namespace platform
