// The undo of one change on its own, on a core of a new database: the records come back as they
// were before the change, while what the main cycle did after the change stays (the used time
// it charged, the runs that ended).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "common/protocol.h"
#include "server/service/change_undo.h"
#include "server/service/defaults.h"
#include "server_fixture.h"

namespace {

struct ChangeUndoTest : ::testing::Test {
    ChangeUndoTest() { fill_new_database(*core); }

    std::unique_ptr<zr_core> core = make_test_core();
    rule& rule_of(int32_t id) { return *core->rule_map.at(id); }
};

TEST_F(ChangeUndoTest, RuleComesBackWithTheUsedTimeChargedSinceTheChange) {
    rule_of(fixed_rule::monday).used[0] = 100;
    const int32_t limit_before = rule_of(fixed_rule::monday).limits.at(0);
    change_undo undo(*core);
    undo.keep_rule(fixed_rule::monday);
    rule changed = rule_of(fixed_rule::monday);
    changed.limits[0] = 60;
    changed.used[0] = 0;  // a client's copy may carry any used time
    changed.intervals.clear();
    core->set_rule(fixed_rule::monday, changed);
    undo.applied();
    rule_of(fixed_rule::monday).used[0] += 30;  // the cycle charges meanwhile

    undo.undo();
    const rule& back = rule_of(fixed_rule::monday);
    EXPECT_EQ(back.limits.at(0), limit_before);
    EXPECT_FALSE(back.intervals.empty());
    EXPECT_EQ(back.used.at(0), 130) << "the charge of the cycle meanwhile is kept";
}

TEST_F(ChangeUndoTest, RuleAfterARollOverKeepsTheNewPeriodsUsedTime) {
    rule_of(fixed_rule::monday).used[0] = 100;
    change_undo undo(*core);
    undo.keep_rule(fixed_rule::monday);
    rule changed = rule_of(fixed_rule::monday);
    changed.limits[0] = 60;
    core->set_rule(fixed_rule::monday, changed);
    undo.applied();
    // A new week began meanwhile: the used time was reset, and 5 s were charged since.
    core->next_day += boost::gregorian::days(1);
    core->next_week += boost::gregorian::days(7);
    rule_of(fixed_rule::monday).used[0] = 5;

    undo.undo();
    EXPECT_NE(rule_of(fixed_rule::monday).limits.at(0), 60);
    EXPECT_EQ(rule_of(fixed_rule::monday).used.at(0), 5);
}

TEST_F(ChangeUndoTest, DeletedRuleComesBackWithTheLinksToItAndItsGroup) {
    rule own("Program rule", period_kind::day);
    const int32_t id = core->add_rule(own);
    core->rule_map.at(fixed_rule::main)->add_subrule(id, 3);
    core->add_locker_to_group(0, id);
    const rule main_before = rule_of(fixed_rule::main);

    change_undo undo(*core);
    undo.keep_all_rules();
    undo.keep_locker_groups();
    core->delete_rule(id);
    undo.applied();
    undo.undo();

    ASSERT_EQ(core->rule_map.count(id), 1u);
    EXPECT_TRUE(rule_of(fixed_rule::main) == main_before);
    EXPECT_EQ(core->locker_group_map.at(0).rules.count(id), 1u);
    // The link is resolved again: time charged to the main rule reaches the restored rule.
    rule_of(fixed_rule::main).charge_tree(10, 12345);
    EXPECT_GT(rule_of(id).pending, 0u);
}

TEST_F(ChangeUndoTest, AddedRecordsGoAndTheirIdsAreHandedOutAgain) {
    program p;
    p.name = "Game";
    p.paths = {"/nonexistent/game"};
    change_undo undo(*core);
    const int32_t program_id = core->add_program(p);
    undo.added_program(program_id);
    const int32_t rule_id = core->add_rule(rule("Added", period_kind::day));
    undo.added_rule(rule_id);
    undo.applied();
    core->running_programs[program_id] = core->now();  // the cycle saw it start

    undo.undo();
    EXPECT_EQ(core->get_programs_count(), 0);
    EXPECT_EQ(core->rule_map.count(rule_id), 0u);
    EXPECT_TRUE(core->running_programs.empty());
    EXPECT_EQ(core->add_program(p), program_id);
    EXPECT_EQ(core->add_rule(rule("Again", period_kind::day)), rule_id);
}

TEST_F(ChangeUndoTest, ClearedHistoryComesBackBeforeTheRunsThatEndedSince) {
    const boost::posix_time::ptime t(boost::gregorian::date(2026, 3, 2));
    for (int i = 0; i < 3; ++i)
        core->run_history.add("Game", t + boost::posix_time::hours(i),
                              t + boost::posix_time::hours(i) + boost::posix_time::minutes(5), 0);
    const auto before = core->run_history.entries();
    change_undo undo(*core);
    undo.clear_history();
    EXPECT_TRUE(core->run_history.entries().empty());
    undo.applied();
    core->run_history.add("Other", t + boost::posix_time::hours(9),
                          t + boost::posix_time::hours(10), 0);

    undo.undo();
    const auto& after = core->run_history.entries();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    EXPECT_EQ(core->run_history.name_of(after.back().name_id), "Other");
}

TEST_F(ChangeUndoTest, PropertyComesBackOrGoesAgain) {
    core->set_property("kept", "old");
    change_undo undo(*core);
    undo.keep_property("kept");
    undo.keep_property("new");
    core->set_property("kept", "changed");
    core->set_property("new", "value");
    undo.applied();
    undo.undo();
    EXPECT_EQ(core->get_property("kept", ""), "old");
    EXPECT_EQ(core->properties().count("new"), 0u);
}

}  // namespace
