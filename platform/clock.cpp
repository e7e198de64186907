#include "platform/clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace platform {
namespace {

namespace pt = boost::posix_time;

class SystemClock final : public Clock {
  public:
    // second_clock reads the local time through localtime_r and already drops the fraction.
    pt::ptime now() const override { return pt::second_clock::local_time(); }
};

}  // namespace

pt::ptime whole_seconds(pt::ptime time) {
    if (time.is_special()) return time;
    const pt::time_duration of_day = time.time_of_day();
    return pt::ptime(time.date(),
                     pt::time_duration(of_day.hours(), of_day.minutes(), of_day.seconds()));
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace platform
