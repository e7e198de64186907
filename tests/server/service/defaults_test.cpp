// The contents of a new database: the rule tree with its ids, names, limits and windows, the
// root locker group, the pseudo user and the first-run flag; and that it blocks nobody.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/testing/fake_beep.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_processes.h"
#include "server/service/defaults.h"
#include "server_fixture.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;

// Seconds in a day, the unit of every limit and window below; the largest limit, 3650 * day =
// 315,360,000, still fits the int32 values the rule maps hold.
constexpr int day = 86'400;

TEST(NewDatabase, HoldsTheTenRulesOfTheTable) {
    auto core = make_test_core();
    fill_new_database(*core);

    // One expected rule: start and end are second offsets into the rule's period, text is its
    // interval's text, and links are the child rule ids in the order the rule lists them.
    struct Row {
        int id;
        const char* name;
        period_kind kind;
        combine_kind combine;
        int limit;
        int start, end;
        const char* text;
        std::vector<int> links;
    };
    // Main (16) links Days (17) and Week (18); Days links the seven weekday rules 19 to 25, whose
    // windows follow each other, e.g. Tuesday spans 86,400 to 172,800.
    const Row rows[] = {
        {16,
         "Main rule",
         period_kind::day,
         combine_kind::any_blocks,
         3650 * day,
         0,
         day,
         "",
         {17, 18}},
        {17,
         "Days rule",
         period_kind::day,
         combine_kind::all_block,
         3650 * day,
         0,
         day,
         "",
         {19, 20, 21, 22, 23, 24, 25}},
        {18,
         "Week rule",
         period_kind::week,
         combine_kind::any_blocks,
         7 * day,
         0,
         7 * day,
         "Full week rule",
         {}},
        {19, "Monday rule", period_kind::week, combine_kind::any_blocks, day, 0, day, "", {}},
        {20,
         "Tuesday rule",
         period_kind::week,
         combine_kind::any_blocks,
         day,
         day,
         2 * day,
         "",
         {}},
        {21,
         "Wednesday rule",
         period_kind::week,
         combine_kind::any_blocks,
         day,
         2 * day,
         3 * day,
         "",
         {}},
        {22,
         "Thursday rule",
         period_kind::week,
         combine_kind::any_blocks,
         day,
         3 * day,
         4 * day,
         "",
         {}},
        {23,
         "Friday rule",
         period_kind::week,
         combine_kind::any_blocks,
         day,
         4 * day,
         5 * day,
         "",
         {}},
        {24,
         "Saturday rule",
         period_kind::week,
         combine_kind::any_blocks,
         day,
         5 * day,
         6 * day,
         "",
         {}},
        {25,
         "Sunday rule",
         period_kind::week,
         combine_kind::any_blocks,
         day,
         6 * day,
         7 * day,
         "",
         {}},
    };
    // Checking the size first means the per-row lookups below also rule out any extra rule.
    ASSERT_EQ(core->rule_map.size(), std::size(rows));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The count is asserted before at() so that a missing id fails with the row's trace
        // instead of throwing.
        ASSERT_EQ(core->rule_map.count(row.id), 1u);
        const rule& r = *core->rule_map.at(row.id);
        EXPECT_EQ(r.name, row.name);
        EXPECT_EQ(r.kind, row.kind);
        EXPECT_EQ(r.combine_mode, row.combine);
        EXPECT_EQ(r.charge_mode, charge_kind::keep_larger);
        // Each rule has exactly one limit and one usage entry, both under key 0, and the usage
        // starts at zero.
        EXPECT_EQ(r.limits, (std::map<int32_t, int32_t>{{0, row.limit}}));
        EXPECT_EQ(r.used, (std::map<int32_t, int32_t>{{0, 0}}));
        ASSERT_EQ(r.intervals.size(), 1u);
        EXPECT_EQ(r.intervals[0], time_interval(seconds(row.start), seconds(row.end), row.text, 0));
        std::vector<int> links;
        // Collecting the ids into a vector makes the comparison depend on order; every link must
        // also have factor 1 and a resolved target.
        for (const subrule_link& link : r.links()) {
            links.push_back(link.rule_id);
            EXPECT_EQ(link.factor, 1);
            EXPECT_NE(link.target, nullptr);
        }
        EXPECT_EQ(links, row.links);
    }

    // Locker group 0 must exist and list all ten rules, nothing more.
    const auto root = core->find_locker_group(0);
    ASSERT_NE(root, core->locker_group_map.end());
    EXPECT_EQ(root->second.rules, (std::set<int32_t>{16, 17, 18, 19, 20, 21, 22, 23, 24, 25}));

    // A new database is marked as not yet through its first run.
    EXPECT_EQ(core->get_property("first_run", ""), "y");
    ASSERT_EQ(core->user_map.size(), 1u);
    EXPECT_EQ(core->user_map.at(0).name(), "All users pseudo user");
}

TEST(NewDatabase, BlocksNobodyAtAnyTimeOfTheWeek) {
    auto clock = std::make_shared<platform::FakeClock>();
    // Fake processes and tone sink keep the core off the real machine, and the fake clock makes
    // the time exact.
    zr_core core(core_services{clock, std::make_shared<platform::FakeProcesses>(),
                               std::make_shared<platform::FakeToneSink>()});
    fill_new_database(core);
    // 2024-01-01 is a Monday; the edges of each day and its middle.
    const ptime monday(boost::gregorian::date(2024, 1, 1));
    // 7 days times 3 instants gives 21 checks; day - 1 is 86,399, the last second before the next
    // day.
    for (int d = 0; d < 7; ++d) {
        for (int s : {0, 12 * 3600, day - 1}) {
            clock->set(monday + seconds(d * day + s));
            // Blocked state is only recomputed here, so it must follow each clock change.
            core.reevaluate_rules();
            SCOPED_TRACE(boost::posix_time::to_simple_string(clock->now()));
            // Slot 0 of Main rule, the root of the tree, must never be blocked.
            EXPECT_FALSE(core.rule_map.at(16)->blocked[0]);
        }
    }
}

}  // namespace
