#include "platform/exec_events.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

pid_t start_child(bool stays) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (stays) ::pause();
        ::_exit(0);
    }
    return child;
}

void reap(pid_t child) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Once the kernel has reported a loss, it drops later events without a word until the queue has
// been found empty. A process that starts after the overrun was drained must then be reported,
// or the loss reported again; never neither, or the listing would not see it until its next
// read of the whole directory.
TEST(ExecEvents, AProcessStartedAfterAnOverrunIsReportedOrTheLossAgain) {
    const std::unique_ptr<ExecEvents> events = ExecEvents::open();
    if (!events) GTEST_SKIP() << "no process events here (they need root)";
    // The kernel's least buffer, which a few events fill; then room again, so that the events of
    // other processes on the machine do not fill it once more.
    events->set_receive_buffer(1);
    for (int i = 0; i < 200; ++i) reap(start_child(false));
    ASSERT_EQ(events->drain([](pid_t) {}), ExecEvents::Drain::overrun);
    events->set_receive_buffer(1 << 20);

    const pid_t stays = start_child(true);
    ASSERT_GT(stays, 0);
    bool seen = false;
    bool lost_again = false;
    for (int i = 0; i < 200 && !seen && !lost_again; ++i) {
        const ExecEvents::Drain drained = events->drain([&](pid_t pid) { seen |= pid == stays; });
        ASSERT_NE(drained, ExecEvents::Drain::broken);
        lost_again = drained == ExecEvents::Drain::overrun;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(stays, SIGKILL);
    reap(stays);
    EXPECT_TRUE(seen || lost_again) << "the start of " << stays << " was lost without a word";
}

}  // namespace
}  // namespace platform
