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

/// The time with its fraction of a second dropped; special values stay as they are.
boost::posix_time::ptime whole_seconds(boost::posix_time::ptime time);

}  // namespace platform
