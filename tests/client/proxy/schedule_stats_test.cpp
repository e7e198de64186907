// The statistics panel's texts and the tray state from rules, hostile values included.

#include <gtest/gtest.h>

#include "client/proxy/core_client.h"
#include "client/proxy/schedule_stats.h"
#include "common/record_io.h"
#include "fake_server.h"

namespace pt = boost::posix_time;

namespace {

const pt::time_duration kDay = pt::hours(24);
const pt::time_duration kWeek = pt::hours(24 * 7);

rule with_limit(int32_t user, std::optional<int32_t> limit, std::optional<int32_t> used) {
    rule r("day");
    r.limits.clear();
    r.used.clear();
    if (limit) r.limits[user] = *limit;
    if (used) r.used[user] = *used;
    return r;
}

TEST(ScheduleStats, NowPlayNamesOnlyAKnownUser) {
    const user_map users{{0, user_entry("all")}, {3, user_entry("Ann")}};
    EXPECT_EQ(now_play_text(0, users), "Default");
    EXPECT_EQ(now_play_text(7, users), "Default");
    EXPECT_EQ(now_play_text(3, users), "Ann");
}

TEST(ScheduleStats, LimitGroups) {
    struct Case {
        std::optional<int32_t> limit, used;
        pt::time_duration period;
        const char *limit_text, *played, *remain;
    };
    const Case cases[] = {
        {86400, 3600, kDay, "Unlimited", "1:00:00 (4%)", "Unlimited"},
        {3600, 1800, kDay, "1:00:00", "0:30:00 (50%)", "0:30:00 (50%)"},
        // Nothing used of a finite limit is not "Unlimited".
        {3600, 0, kDay, "1:00:00", "0:00:00 (0%)", "1:00:00 (100%)"},
        {3600, 4000, kDay, "1:00:00", "1:06:40 (100%)", "0:00:00 (0%)"},
        // A limit of 0 is no limit-less day either.
        {0, 0, kDay, "0:00:00", "0:00:00 (0%)", "0:00:00 (0%)"},
        {std::nullopt, std::nullopt, kWeek, "1:00:00", "0:00:00 (0%)", "1:00:00 (100%)"},
        {604800, 0, kWeek, "Unlimited", "0:00:00 (0%)", "Unlimited"},
        // Hostile values: negative and beyond the period are held to 0..period.
        {-50, -7, kDay, "0:00:00", "0:00:00 (0%)", "0:00:00 (0%)"},
        {INT32_MAX, INT32_MAX, kDay, "Unlimited", "24:00:00 (100%)", "Unlimited"},
        {3600, INT32_MIN, kDay, "1:00:00", "0:00:00 (0%)", "1:00:00 (100%)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "limit " << c.limit.value_or(-1) << " used " << c.used.value_or(-1));
        const limit_texts t = limit_share_texts(with_limit(5, c.limit, c.used), 5, c.period);
        EXPECT_EQ(t.limit, c.limit_text);
        EXPECT_EQ(t.played, c.played);
        EXPECT_EQ(t.remain, c.remain);
    }
}

TEST(ScheduleStats, IntervalShares) {
    auto texts = [](std::vector<time_interval> intervals) {
        rule r("day");
        r.intervals = std::move(intervals);
        return interval_share_texts(r, 2, 0);
    };
    const auto h = [](int n) { return pt::hours(n); };
    interval_texts t = texts({{h(0), h(24), "", 0}});  // only user 0's window
    EXPECT_EQ(t.allowed, "0:00:00 (0%)");
    EXPECT_EQ(t.forbidden, "24:00:00 (100%)");
    t = texts({{h(0), h(24), "", 2}});
    EXPECT_EQ(t.allowed, "Unlimited");
    EXPECT_EQ(t.forbidden, "0:00:00 (0%)");
    t = texts({{h(8), h(16), "", 2}});
    EXPECT_EQ(t.allowed, "8:00:00 (33%)");
    EXPECT_EQ(t.forbidden, "16:00:00 (66%)");
    // Reversed, outside the day, overlapping beyond 24 hours, special values.
    t = texts({{h(16), h(8), "", 2}, {h(-5), h(1), "", 2}, {h(30), h(40), "", 2}});
    EXPECT_EQ(t.allowed, "1:00:00 (4%)");
    t = texts({{h(0), h(20), "", 2}, {h(4), h(24), "", 2}});
    EXPECT_EQ(t.allowed, "Unlimited");
    EXPECT_EQ(t.forbidden, "0:00:00 (0%)");
    t = texts({{pt::time_duration(pt::not_a_date_time), h(3), "", 2}});
    EXPECT_EQ(t.allowed, "0:00:00 (0%)");
}

// A weekday rule holds its day's windows as offsets from Monday 00:00: the same windows read the
// same on every day, and the neighbouring days' windows never count.
TEST(ScheduleStats, IntervalSharesOnEveryWeekday) {
    const auto h = [](int n) { return pt::hours(n); };
    for (int day = 0; day < 7; ++day) {
        SCOPED_TRACE(day);
        const pt::time_duration start = h(24 * day);
        rule r("day");
        r.intervals = {{start - h(3), start + h(1), "", 2},  // the day before, and one hour
                       {start + h(8), start + h(16), "", 2},
                       {start + h(20), start + h(27), "", 2}};  // to the day after
        interval_texts t = interval_share_texts(r, 2, day);
        EXPECT_EQ(t.allowed, "13:00:00 (54%)");
        EXPECT_EQ(t.forbidden, "11:00:00 (45%)");
        r.intervals = {{start, start + h(24), "", 2}};
        t = interval_share_texts(r, 2, day);
        EXPECT_EQ(t.allowed, "Unlimited");
        EXPECT_EQ(t.forbidden, "0:00:00 (0%)");
        // Another day's rule seen as this day's: nothing of it lies in this day.
        EXPECT_EQ(interval_share_texts(r, 2, (day + 1) % 7).allowed, "0:00:00 (0%)");
        // The farthest offsets a hostile rule can hold are held to the day, not shifted past
        // the range of a duration.
        r.intervals = {{pt::microseconds(INT64_MIN + 10), start + h(2), "", 2},
                       {start + h(23), pt::microseconds(INT64_MAX - 10), "", 2}};
        EXPECT_EQ(interval_share_texts(r, 2, day).allowed, "3:00:00 (12%)");
    }
}

TEST(ScheduleStats, TrayState) {
    rule main("main");
    main.blocked[4] = true;
    main.time_left[1] = pt::minutes(65);
    main.time_left[6] = pt::hours(-3);
    main.time_left[7] = pt::time_duration(pt::pos_infin);
    EXPECT_EQ(choose_tray_state(true, &main, 4), tray_state::administrator);
    EXPECT_EQ(choose_tray_state(false, &main, 4), tray_state::blocked);
    EXPECT_EQ(choose_tray_state(false, &main, 1), tray_state::may_play);
    EXPECT_EQ(choose_tray_state(false, nullptr, 4), tray_state::may_play);
    EXPECT_EQ(remain_tooltip(&main, 1), "Remain time: 1:05:00");
    EXPECT_EQ(remain_tooltip(&main, 9), "Remain time: 1:00:00");
    EXPECT_EQ(remain_tooltip(nullptr, 1), "Remain time: 1:00:00");
    EXPECT_EQ(remain_tooltip(&main, 6), "Remain time: 0:00:00");
    EXPECT_EQ(remain_tooltip(&main, 7), "Remain time: 0:00:00");
}

}  // namespace

namespace {

std::string rule_reply(const rule& r) {
    return bytes([&](mstream& s) { write_rule(s, r); });
}

std::string string_bytes(const std::string& v) {
    return bytes([&](mstream& s) { write_string(s, v); });
}

// A hidden window's tick asks only for the current user and the main rule, and for the
// next-time text while the user is blocked: at most three requests.
TEST(ScheduleTick, HiddenWindowSendsAtMostThreeRequests) {
    rule main("main");
    main.blocked[3] = true;
    std::vector<Step> script = reload_steps(0, 0, 0, 0);
    script.push_back(ok(request("get current user"), i32(3)));
    script.push_back(ok(request_ids("get rule", {16}), rule_reply(main)));
    script.push_back(ok(request("get property") + string_bytes("killmsg.next_time") +
                            string_bytes(terminated_default_text()),
                        string_bytes("Next time you can play: Monday starting from 8:00")));
    script.push_back(ok(request("get current user"), i32(5)));
    script.push_back(ok(request_ids("get rule", {16}), rule_reply(main)));
    ScriptedSession session(std::move(script));
    CoreClient& client = session.start();
    tick_view v = schedule_tick(client, false, 2, false);
    EXPECT_FALSE(v.panel);
    EXPECT_EQ(v.state, tray_state::blocked);
    EXPECT_EQ(v.tooltip, "Next time you can play: Monday starting from 8:00");
    v = schedule_tick(client, false, 2, false);
    EXPECT_EQ(v.state, tray_state::may_play);
    EXPECT_EQ(v.tooltip, "Remain time: 1:00:00");
    EXPECT_EQ(session.finish(), "");
}

}  // namespace
