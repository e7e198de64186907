/*
 * Keeps the fake time behind a mutex and truncates it to whole seconds on every write, so now()
 * never returns a fraction.
 */
#include "platform/testing/fake_clock.h"

namespace platform {

namespace pt = boost::posix_time;

FakeClock::FakeClock(pt::ptime start) : now_(whole_seconds(start)) {}

pt::ptime FakeClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void FakeClock::set(pt::ptime time) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = whole_seconds(time);
}

void FakeClock::advance(pt::time_duration delta) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = whole_seconds(now_ + delta);
}

}  // namespace platform
