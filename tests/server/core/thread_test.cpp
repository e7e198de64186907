// The thread base: cooperative stop, joining, and what an escaping exception does.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "server/core/thread.h"

namespace {

// Sleeps in long waits until asked to stop, counting its wake-ups.
class sleeper final : public system_spec::Thread {
  public:
    ~sleeper() override { stop_and_join(); }
    std::atomic<int> rounds{0};
    std::atomic<bool> ended{false};

  protected:
    void run() override {
        while (wait_for(std::chrono::hours(1))) ++rounds;
        ended = true;
    }
};

class quick final : public system_spec::Thread {
  public:
    ~quick() override { stop_and_join(); }
    std::atomic<bool> ran{false};

  protected:
    void run() override { ran = true; }
};

class thrower final : public system_spec::Thread {
  public:
    ~thrower() override { stop_and_join(); }

  protected:
    void run() override { throw std::runtime_error("escaped"); }
};

TEST(Thread, StopWakesALongWaitAndJoins) {
    sleeper s;
    s.set_priority(15);  // best effort; refused without privilege
    s.start();
    s.stop_and_join();
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.rounds, 0);
    EXPECT_TRUE(s.stop_requested());
}

TEST(Thread, ObjectsThatNeverStartedOrAlreadyEndedAreDestroyedCleanly) {
    { sleeper never_started; }
    quick q;
    q.start();
    q.join_when_done();
    EXPECT_TRUE(q.ran);
    q.start();  // a second start does nothing
    EXPECT_TRUE(q.started());
}

TEST(Thread, FailedFlagIsKeptForTheOwner) {
    quick q;
    EXPECT_FALSE(q.failed());
    q.set_failed();
    EXPECT_TRUE(q.failed());
}

TEST(ThreadDeathTest, AnExceptionLeavingRunEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            thrower t;
            t.start();
            t.join_when_done();
        },
        "");
}

}  // namespace
