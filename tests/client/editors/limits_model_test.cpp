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

// A field that is not a time of hours and minutes within its range changes nothing and is named;
// a field that still shows its value as read keeps it, even beyond the range.
TEST(LimitsTexts, FieldsThatAreNotTimesAreNamedAndChangeNothing) {
    smstream unconnected(platform::loopback_address(1));
    CoreClient core(unconnected);
    LimitsModel limits(core);
    for (int d = 0; d < 7; ++d) limits.set_day_limit(d, hours(1));
    limits.set_day_limit(1, hours(30));  // beyond a day, as a server may hold it
    limits.set_week_limit(hours(10));
    const LimitsModel::field_texts good = {"2:00", "30:00", " 3 : 15 ", "24:00",
                                           "0:00", "01:00", "1:15 PM",  "168:00"};

    struct Case {
        int slot;
        const char* text;
    };
    for (const Case& c : {Case{0, "2h"}, Case{3, "24:01"}, Case{6, ""}, Case{7, "168:01"},
                          Case{1, "31:00"}, Case{2, "-1:00"}, Case{5, "1:00 pm"}}) {
        SCOPED_TRACE(c.text);
        LimitsModel::field_texts texts = good;
        texts[c.slot] = c.text;
        EXPECT_EQ(limits.take_texts(texts), std::vector<int>{c.slot});
        EXPECT_EQ(limits.day_limit(0), hours(1)) << "nothing taken";
        EXPECT_EQ(limits.week_limit(), hours(10));
    }
    LimitsModel::field_texts texts = good;
    texts[0] = "2h";
    texts[7] = "x";
    const std::vector<int> both = limits.take_texts(texts);
    EXPECT_EQ(both, (std::vector<int>{0, 7}));
    EXPECT_EQ(LimitsModel::unparsed_message(both, texts),
              "The limits were not saved:\n"
              "Monday: \"2h\" is not a time from 00:00 to 24:00\n"
              "Week time: \"x\" is not a time from 00:00 to 168:00");
    texts[6] = "?";
    EXPECT_EQ(LimitsModel::unparsed_message({6}, texts),
              "The limits were not saved:\nSunday: \"?\" is not a time from 00:00 to 24:00");

    EXPECT_TRUE(limits.take_texts(good).empty());
    EXPECT_EQ(limits.day_limit(0), hours(2));
    EXPECT_EQ(limits.day_limit(1), hours(30)) << "shown as read: kept beyond the range";
    EXPECT_EQ(limits.day_limit(2), hours(3) + minutes(15));
    EXPECT_EQ(limits.day_limit(6), hours(13) + minutes(15));
    EXPECT_EQ(limits.week_limit(), hours(168));
}

}  // namespace
