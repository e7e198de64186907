// The limits behind the limits dialog, against the real server: what is read, the sixteen
// requests of a save, minutes cut, entries created, and the texts of the total and average.

#include <gtest/gtest.h>

#include "client/editors/limits_model.h"
#include "client/proxy/time_text.h"
#include "common/protocol.h"
#include "editor_server.h"

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::seconds;

using LimitsServer = EditorServer;

TEST_F(LimitsServer, SaveSendsSixteenRequestsAndCutsToMinutes) {
    log_in();
    // User 1 exists; Monday lists 3599 s for it, Tuesday has no entry for it.
    ASSERT_TRUE(core->set_users({{0, user_entry("")}, {1, user_entry("kid")}}));
    rule monday = *core->find_rule(fixed_rule::monday);
    monday.limits[1] = 3599;
    ASSERT_TRUE(core->set_rule(fixed_rule::monday, monday));
    rule tuesday = *core->find_rule(fixed_rule::of_day(1));
    tuesday.limits.erase(1);
    ASSERT_TRUE(core->set_rule(fixed_rule::of_day(1), tuesday));
    sent();

    LimitsModel limits(*core);
    limits.set_user(1);
    limits.read();
    EXPECT_TRUE(sent().empty()) << "the rules are cached";
    EXPECT_EQ(limits.day_limit(0), seconds(3599));
    EXPECT_EQ(format_time_string(limits.day_limit(0), false), "00:59");
    EXPECT_EQ(limits.day_limit(1), hours(1));
    limits.set_week_limit(hours(30));

    const LimitsModel::save_result saved = limits.save();
    EXPECT_TRUE(saved.ok());
    const std::vector<SentRequest> requests = sent();
    std::vector<std::string> expected;
    for (int32_t id : {19, 20, 21, 22, 23, 24, 25, 18}) {
        expected.push_back("get rule " + std::to_string(id));
        expected.push_back("set rule " + std::to_string(id));
    }
    EXPECT_EQ(request_names(requests), expected);
    ASSERT_EQ(requests.size(), 16u);
    EXPECT_EQ(requests[1].record->limits.at(1), 3540);
    EXPECT_EQ(requests[3].record->limits.at(1), 3600) << "the missing entry is created";
    EXPECT_EQ(requests[15].record->limits.at(1), 30 * 3600);
    // Only the user's entry changes.
    EXPECT_EQ(requests[1].record->limits.at(0), monday.limits.at(0));
    EXPECT_EQ(requests[1].record->intervals, monday.intervals);

    CoreClient* other = &other_client();
    ASSERT_TRUE(other->get_rule(fixed_rule::monday, true));
    EXPECT_EQ(other->find_rule(fixed_rule::monday)->limits.at(1), 3540);
    EXPECT_EQ(limits.day_limit(0), seconds(3540));
}

TEST_F(LimitsServer, RefusedSaveSaysWhyAndShowsTheServersValues) {
    LimitsModel limits(*core);
    limits.read();
    const auto before = limits.day_limit(3);
    limits.set_day_limit(3, hours(2));
    const LimitsModel::save_result saved = limits.save();
    EXPECT_EQ(saved.refused, 8);
    EXPECT_TRUE(saved.not_logged_in);
    EXPECT_EQ(limits.day_limit(3), before);
}

TEST(LimitsTexts, TotalAndAverage) {
    smstream unconnected(platform::loopback_address(1));
    CoreClient core(unconnected);
    LimitsModel limits(core);
    struct Case {
        int day_minutes;
        int week_minutes;
        const char* total;
        const char* average;
    };
    for (const Case& c :
         {Case{24 * 60, 168 * 60, "168 hours 00 minutes", "24 hours 00 minutes"},
          Case{60, 60, "007 hours 00 minutes", "00 hours 08 minutes"},
          Case{0, 0, "000 hours 00 minutes", "00 hours 00 minutes"},
          Case{1441, 7 * 200 * 60, "168 hours 07 minutes", "200 hours 00 minutes"}}) {
        for (int d = 0; d < 7; ++d) limits.set_day_limit(d, minutes(c.day_minutes));
        limits.set_week_limit(minutes(c.week_minutes));
        EXPECT_EQ(limits.total_text(), c.total);
        EXPECT_EQ(limits.average_text(), c.average);
    }
    // Seconds stored: cut to whole minutes, within the map's 32-bit range.
    EXPECT_EQ(LimitsModel::stored_seconds(seconds(3599)), 3540);
    EXPECT_EQ(LimitsModel::stored_seconds(seconds(-61)), -60);
    EXPECT_EQ(LimitsModel::stored_seconds(hours(24 * 365 * 100)), INT32_MAX);
}

}  // namespace
