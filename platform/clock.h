// "Now" for the whole system: local wall-clock time in whole seconds, behind one interface so
// that tests can set the date and time they need.
#pragma once

#include <memory>
#include <mutex>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace platform {

/// Source of the current local time. Implementations are safe to call from any thread.
class Clock {
  public:
    virtual ~Clock() = default;

    /// The local wall-clock time (not UTC), truncated to whole seconds.
    virtual boost::posix_time::ptime now() const = 0;
};

/// The machine's clock, read in the local time zone. The returned object lives for the whole
/// process and may be shared by every thread.
Clock& system_clock();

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
