// A clock for the tests that moves only when told to. Linked only into tests, benchmarks and
// fuzzers.
#pragma once

#include "platform/clock.h"

namespace platform {

/// A clock that only moves when told to. Safe to set from one thread while others read it.
class FakeClock final : public Clock {
  public:
    /// Starts at `start`, truncated to whole seconds (default 2024-01-01 00:00:00, a Monday).
    explicit FakeClock(boost::posix_time::ptime start =
                           boost::posix_time::ptime(boost::gregorian::date(2024, 1, 1)));

    boost::posix_time::ptime now() const override;

    /// Jumps to `time` (forward or backward), truncated to whole seconds.
    void set(boost::posix_time::ptime time);

    /// Moves by `delta`, which may be negative (a clock set back). The result is truncated to
    /// whole seconds.
    void advance(boost::posix_time::time_duration delta);

  private:
    mutable std::mutex mutex_;
    boost::posix_time::ptime now_;  // guarded by mutex_
};

}  // namespace platform
