// The editors' models when the server does not give a day rule: the display stays as it was,
// nothing is dereferenced and nothing is sent from a copy that was not fetched.

#include <gtest/gtest.h>

#include "client/editors/limits_model.h"
#include "client/editors/sched_model.h"
#include "fake_server.h"
#include "platform/socket.h"

namespace {

using boost::posix_time::hours;
using result = DaySchedule::edit_result;

TEST(DaySchedule, MissingRuleLeavesTheDayAndSendsNothing) {
    std::vector<Step> script = reload_steps(0, 10, 1, 1);
    // Each look-up of the day rule is refused: the reload's fresh fetch and the cache fill.
    for (int k = 0; k < 5; ++k) script.push_back(refuse(request_ids("get rule", {19}), 4));
    FakeServer server(script);
    smstream stream(platform::loopback_address(server.port()));
    stream.open();
    {
        CoreClient core(stream);
        DaySchedule day(core);
        day.set_editable(true);
        EXPECT_FALSE(day.reload());
        EXPECT_TRUE(day.rows().empty());
        EXPECT_FALSE(day.select_row(0));
        EXPECT_EQ(day.add_allowed(hours(9), hours(10), {}), result::refused);
        EXPECT_TRUE(day.rows().empty());
    }
    stream.close();
    EXPECT_EQ(server.finish(), "");
}

// Another day whose rule the server does not give shows none of the day shown before, and
// leaves nothing selected for Save or Remove to send.
TEST(DaySchedule, DayWithoutRuleShowsNothingOfTheDayBefore) {
    rule monday;
    monday.intervals = {time_interval(hours(9), hours(10), "", 0)};
    std::vector<Step> script = reload_steps(0, 10, 1, 1);
    script.push_back(ok(request_ids("get rule", {19}), rule_bytes(monday)));
    // Tuesday's fresh fetch and cache fill, both refused.
    for (int k = 0; k < 2; ++k) script.push_back(refuse(request_ids("get rule", {20}), 4));
    FakeServer server(script);
    smstream stream(platform::loopback_address(server.port()));
    stream.open();
    {
        CoreClient core(stream);
        DaySchedule day(core);
        day.set_editable(true);
        ASSERT_TRUE(day.reload());
        ASSERT_EQ(day.rows().size(), 1u);
        ASSERT_TRUE(day.selected());
        day.set_day(1);
        EXPECT_FALSE(day.reload());
        EXPECT_TRUE(day.rows().empty());
        EXPECT_FALSE(day.selected());
        EXPECT_EQ(day.save_selected(time_interval(hours(9), hours(10), "", 0), {}),
                  result::no_selection);
        EXPECT_EQ(day.remove_selected(), result::no_selection);
    }
    stream.close();
    EXPECT_EQ(server.finish(), "");
}

TEST(LimitsModel, MissingRulesKeepTheirValuesAndAreNotSaved) {
    std::vector<Step> script = reload_steps(0, 10, 1, 1);
    // read: the seven day rules and the week rule, each refused.
    for (int32_t id : {19, 20, 21, 22, 23, 24, 25, 18})
        script.push_back(refuse(request_ids("get rule", {id}), 4));
    // save: the changed rule's fresh fetch is refused, so nothing is set; then the read again.
    script.push_back(refuse(request_ids("get rule", {21}), 4));
    for (int32_t id : {19, 20, 21, 22, 23, 24, 25, 18})
        script.push_back(refuse(request_ids("get rule", {id}), 4));
    FakeServer server(script);
    smstream stream(platform::loopback_address(server.port()));
    stream.open();
    {
        CoreClient core(stream);
        LimitsModel limits(core);
        limits.set_day_limit(2, hours(5));
        limits.read();
        EXPECT_EQ(limits.day_limit(2), hours(5));
        limits.set_day_limit(2, hours(6));
        const LimitsModel::save_result saved = limits.save();
        EXPECT_EQ(saved.failed, std::vector<int>{2});
        EXPECT_TRUE(saved.stored.empty());
        EXPECT_EQ(saved.cause, change_failure::not_found);
        EXPECT_EQ(limits.day_limit(2), hours(6));
    }
    stream.close();
    EXPECT_EQ(server.finish(), "");
}

}  // namespace
