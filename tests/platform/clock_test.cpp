/*
 * Tests that the fake clock keeps whole seconds whether it is set or moved forward or back, and
 * that the system clock gives local time in whole seconds.
 */
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace platform {
namespace {

namespace pt = boost::posix_time;
namespace gd = boost::gregorian;

TEST(FakeClock, SetAndAdvanceKeepWholeSeconds) {
    // The 999 fractional units are dropped, so the clock reads 01:59:59.
    FakeClock clock(pt::ptime(gd::date(2024, 3, 31), pt::time_duration(1, 59, 59, 999)));
    EXPECT_EQ(clock.now(), pt::ptime(gd::date(2024, 3, 31), pt::time_duration(1, 59, 59)));
    clock.advance(pt::seconds(1));
    EXPECT_EQ(clock.now(), pt::ptime(gd::date(2024, 3, 31), pt::hours(2)));
    // A negative step moves the time back from 02:00 to 01:00.
    clock.advance(pt::hours(-1));  // a clock set back
    EXPECT_EQ(clock.now(), pt::ptime(gd::date(2024, 3, 31), pt::hours(1)));
    clock.set(pt::ptime(gd::date(2023, 12, 31), pt::time_duration(23, 59, 59)));
    clock.advance(pt::seconds(1));
    // One second after 23:59:59 on the last day of the year crosses into the next day, month and
    // year.
    EXPECT_EQ(clock.now(), pt::ptime(gd::date(2024, 1, 1)));
}

TEST(SystemClock, GivesLocalTimeNotUtc) {
    // A zone far from UTC tells local time from UTC: dates are stored as local.
    const char* old_tz = std::getenv("TZ");
    // A copy is taken because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "<-0530>5:30", 1);
    ::tzset();
    const pt::ptime utc = pt::second_clock::universal_time();
    const pt::ptime now = system_clock().now();
    // TZ is restored before the checks, so a failure cannot leave the zone changed for later
    // tests.
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    const pt::time_duration offset = now - utc;
    // The two readings are separate calls and may fall on either side of a second boundary, so a
    // small tolerance is allowed.
    EXPECT_NEAR(offset.total_seconds(), -(5 * 3600 + 30 * 60), 2);
    EXPECT_EQ(now.time_of_day().fractional_seconds(), 0);
}

}  // namespace
}  // namespace platform
