// Time accounting, period roll-over and warnings of the core, on a fake clock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enforcement_fixture.h"

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

namespace {

// The entry for user 0; at() throws if the rule has none.
std::int32_t used_of(enforcement_core& e, std::int32_t rule_id) {
    return e.rule_by_id(rule_id).used.at(0);
}

// ---- accounting ------------------------------------------------------------------------------

struct accounting_case {
    const char* name;
    std::vector<time_duration> steps;  // moves of the true time, one pass after each
    std::int32_t charged;              // seconds the main rule gains in total
};

class AccountingTest : public ::testing::TestWithParam<accounting_case> {};

TEST_P(AccountingTest, ChargesWholeSecondsCappedAndNeverNegative) {
    const accounting_case& c = GetParam();
    // The true time runs at sub-second steps; the clock shows it in whole seconds.
    ptime truth = fake_core_services::default_start() + milliseconds(500);
    enforcement_core e(fake_core_services::default_start());
    const std::int32_t game = e.add_program("Game", "/games/game");
    e.start(100, "/games/game");
    // One pass before the baselines, so the process is already known and its first sighting
    // charges nothing to the measured totals.
    e.pass();
    const std::int32_t main_before = used_of(e, main_rule);
    const std::int32_t own_before = e.rule_of_program(game).used.at(0);

    for (const time_duration& step : c.steps) {
        truth += step;
        e.fakes.clock->set(truth);
        e.pass();
        // Whatever the clock does, used time never goes down.
        ASSERT_GE(used_of(e, main_rule), main_before);
    }
    EXPECT_EQ(used_of(e, main_rule) - main_before, c.charged);
    EXPECT_EQ(e.rule_of_program(game).used.at(0) - own_before, c.charged);
}

// The worked totals: a single 5 s jump charges 1, so each pass charges at most one second. With +1
// s, -1 h, +1 s, only the two forward steps charge, giving 2. With +1, -3, +1, +1 the backward
// step charges 0, giving 3.
INSTANTIATE_TEST_SUITE_P(
    Passes, AccountingTest,
    ::testing::Values(accounting_case{"TenTenthsAcrossOneSecond",
                                      std::vector<time_duration>(10, milliseconds(100)), 1},
                      accounting_case{"FiveSecondGapChargesOne", {seconds(5)}, 1},
                      accounting_case{
                          "ClockSetBackChargesNothing", {seconds(1), -hours(1), seconds(1)}, 2},
                      accounting_case{"ClockSetBackBySecondsChargesNothing",
                                      {seconds(1), seconds(-3), seconds(1), seconds(1)},
                                      3}),
    [](const auto& info) { return std::string(info.param.name); });

// Both programs run in the same passes, yet the main rule gains 5 and not 10. The week rule hangs
// under the main rule and must stay equal to it.
TEST(Accounting, TwoProgramsInOnePassChargeTheMainRuleOnce) {
    enforcement_core e;
    const std::int32_t a = e.add_program("A", "/games/a");
    const std::int32_t b = e.add_program("B", "/games/b");
    e.start(100, "/games/a");
    e.start(101, "/games/b");
    e.pass();
    const std::int32_t before = used_of(e, main_rule);
    for (int i = 0; i < 5; ++i) e.pass_after(seconds(1));
    EXPECT_EQ(used_of(e, main_rule) - before, 5);
    EXPECT_EQ(used_of(e, week_rule), used_of(e, main_rule));
    EXPECT_EQ(e.rule_of_program(a).used.at(0), 5);
    EXPECT_EQ(e.rule_of_program(b).used.at(0), 5);
}

TEST(Accounting, NothingRunningChargesNothingButTimeLeftIsRecomputed) {
    enforcement_core e;  // Wednesday 10:00
    // monday_rule + 2 is the Wednesday rule. The fixture starts on a Wednesday, so a one-hour
    // limit there must appear as the main rule's time left after one pass, with nothing running.
    e.rule_by_id(monday_rule + 2).limits[0] = 3600;
    e.pass_after(seconds(1));
    EXPECT_EQ(used_of(e, main_rule), 0);
    EXPECT_EQ(e.rule_by_id(main_rule).time_left.at(0), hours(1));
}

TEST(Accounting, DeletedProgramOrRuleInRunningSetIsSkipped) {
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/game");
    e.start(100, "/games/game");
    e.pass();
    const std::int32_t own_rule = e.core->find_program(game).rule_id;
    // The program's own rule is deleted while its process is still running.
    e.core->delete_rule(own_rule);
    const std::size_t rules = e.core->rule_map.size();
    e.pass_after(seconds(1));
    // The pass must neither recreate a rule nor charge the main rule for the orphaned program.
    EXPECT_EQ(e.core->rule_map.size(), rules);
    EXPECT_EQ(used_of(e, main_rule), 0);
}

// ---- roll-over -------------------------------------------------------------------------------

struct roll_case {
    const char* name;
    ptime start;                  // the core is made at this time
    ptime later;                  // the clock jumps here before one pass
    bool day, week, month, year;  // which kinds are reset
    date next_day, next_week, next_month, next_year;
};

class RollOverTest : public ::testing::TestWithParam<roll_case> {};

TEST_P(RollOverTest, ResetsEachPassedKindOnceAndMovesBoundaries) {
    const roll_case& c = GetParam();
    enforcement_core e(c.start);
    // Month and year rules are not built by install_default_rules, so they are added here to cover
    // those two kinds.
    const std::int32_t month_rule = e.core->add_rule(rule("Month", period_kind::month));
    const std::int32_t year_rule = e.core->add_rule(rule("Year", period_kind::year));
    // 100 marks the rules that have not been reset; a reset sets used to 0.
    for (std::int32_t id : {main_rule, week_rule, month_rule, year_rule})
        e.rule_by_id(id).used[0] = 100;

    e.fakes.clock->set(c.later);
    e.pass();
    EXPECT_EQ(used_of(e, main_rule), c.day ? 0 : 100);
    EXPECT_EQ(used_of(e, week_rule), c.week ? 0 : 100);
    EXPECT_EQ(used_of(e, month_rule), c.month ? 0 : 100);
    EXPECT_EQ(used_of(e, year_rule), c.year ? 0 : 100);
    EXPECT_EQ(e.core->next_day, c.next_day);
    EXPECT_EQ(e.core->next_week, c.next_week);
    EXPECT_EQ(e.core->next_month, c.next_month);
    EXPECT_EQ(e.core->next_year, c.next_year);

    // A second pass the same day resets nothing again.
    for (std::int32_t id : {main_rule, week_rule, month_rule, year_rule})
        e.rule_by_id(id).used[0] = 50;
    // The boundaries moved in the first pass, so one second later no boundary is crossed.
    e.pass_after(seconds(1));
    for (std::int32_t id : {main_rule, week_rule, month_rule, year_rule})
        EXPECT_EQ(used_of(e, id), 50) << id;
}

// 3 January 2024 is a Wednesday; 10:00 matches the fixture's default start.
const ptime wednesday(date(2024, 1, 3), hours(10));

// How the expected dates follow, for example Midnight: from Wednesday 10:00 to Thursday 00:00:01
// only a day is crossed, so next_day becomes 5 January and next_week stays Monday 8 January.
// SaturdayToThursday crosses Monday the 8th, so the week resets as well and next_week becomes the
// 15th.
INSTANTIATE_TEST_SUITE_P(
    Periods, RollOverTest,
    ::testing::Values(
        roll_case{"SameDay", wednesday, wednesday + hours(13), false, false, false, false,
                  date(2024, 1, 4), date(2024, 1, 8), date(2024, 2, 1), date(2025, 1, 1)},
        roll_case{"Midnight", wednesday, ptime(date(2024, 1, 4), seconds(1)), true, false, false,
                  false, date(2024, 1, 5), date(2024, 1, 8), date(2024, 2, 1), date(2025, 1, 1)},
        roll_case{"Monday", wednesday, ptime(date(2024, 1, 8), seconds(5)), true, true, false,
                  false, date(2024, 1, 9), date(2024, 1, 15), date(2024, 2, 1), date(2025, 1, 1)},
        roll_case{"FirstOfMonth", wednesday, ptime(date(2024, 2, 1), hours(8)), true, true, true,
                  false, date(2024, 2, 2), date(2024, 2, 5), date(2024, 3, 1), date(2025, 1, 1)},
        roll_case{"NewYear", wednesday, ptime(date(2025, 1, 1), hours(0)), true, true, true, true,
                  date(2025, 1, 2), date(2025, 1, 6), date(2025, 2, 1), date(2026, 1, 1)},
        // Stopped on a Saturday, started again on Thursday.
        roll_case{"SaturdayToThursday", ptime(date(2024, 1, 6), hours(18)),
                  ptime(date(2024, 1, 11), hours(9)), true, true, false, false, date(2024, 1, 12),
                  date(2024, 1, 15), date(2024, 2, 1), date(2025, 1, 1)},
        // The clock was years ahead and is put right: the boundaries come back to the present
        // at once, with nothing reset until the next real midnight.
        roll_case{"ClockWasAhead", ptime(date(2030, 6, 15), hours(12)), wednesday, false, false,
                  false, false, date(2024, 1, 4), date(2024, 1, 8), date(2024, 2, 1),
                  date(2025, 1, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RollOver, AfterTheClockWasAheadTheNextMidnightResets) {
    enforcement_core e(ptime(date(2030, 6, 15), hours(12)));
    // Set back about six and a half years to Wednesday 23:00. This first pass only brings the
    // boundaries back and resets nothing.
    e.fakes.clock->set(ptime(date(2024, 1, 3), hours(23)));
    e.pass();
    e.rule_by_id(main_rule).used[0] = 100;
    // An hour later is Thursday 00:00, the first real midnight, so the day reset happens.
    e.pass_after(hours(1));  // Thursday 00:00
    EXPECT_EQ(used_of(e, main_rule), 0);
}

// ---- warnings --------------------------------------------------------------------------------

// A core that records the melodies it is asked to play instead of sounding them.
class recording_core final : public zr_core {
  public:
    using zr_core::zr_core;
    // Nothing is sounded; the order of the calls is kept for comparison.
    void play_sound(const std::string& melody) override { played.push_back(melody); }
    std::vector<std::string> played;
};

struct warning_case {
    const char* name;
    // The values are applied in turn, with one warn_time_left call after each.
    std::vector<int> left;  // main rule's time left in seconds, -1 for no entry
    std::vector<std::string> played;
};

class WarningTest : public ::testing::TestWithParam<warning_case> {};

TEST_P(WarningTest, PlaysEachWarningOncePerRunDown) {
    const warning_case& c = GetParam();
    fake_core_services fakes;
    recording_core core(fakes.services());
    install_default_rules(core);
    core.set_property("user.5_min_warning", "Siren");
    core.set_property("user.1_min_warning", "Phone");
    core.set_property("user.10_sec_warning", "Alarm2");
    rule& main = *core.rule_map.at(main_rule);
    for (int left : c.left) {
        // A negative value removes user 0's entry entirely rather than storing a negative time.
        if (left < 0)
            main.time_left.erase(0);
        else
            main.time_left[0] = seconds(left);
        core.warn_time_left();
    }
    EXPECT_EQ(core.played, c.played);
}

// The expected sequences: in RunDown each melody is played once, even though several values lie
// under each threshold. In LimitLowered, jumping from 600 to 30 plays only the one-minute melody.
// In TimeAddedBack, rising to 120 lets the one-minute warning play again at 60. In NoEntry, the
// missing entry lets the five-minute warning play at 250 as if much time had been left. In Zero, 0
// plays nothing and nothing plays later.
INSTANTIATE_TEST_SUITE_P(
    Sequences, WarningTest,
    ::testing::Values(warning_case{"RunDown",
                                   {400, 301, 300, 299, 61, 60, 59, 11, 10, 9, 1, 0},
                                   {"Siren", "Phone", "Alarm2"}},
                      warning_case{"ZeroPlaysNothingAndSilencesTheRest", {0, 5, 200}, {}},
                      warning_case{"LimitLoweredSkipsTheFiveMinuteWarning", {600, 30}, {"Phone"}},
                      warning_case{"TimeAddedBackArmsAgain", {30, 120, 60}, {"Phone", "Phone"}},
                      warning_case{"NoEntryCountsAsAnHour", {30, -1, 250}, {"Phone", "Siren"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Warnings, MissingPropertyIsStoredAsAlarm) {
    fake_core_services fakes;
    recording_core core(fakes.services());
    install_default_rules(core);
    // No warning properties are set; 45 seconds falls under the one-minute warning.
    core.rule_map.at(main_rule)->time_left[0] = seconds(45);
    core.warn_time_left();
    EXPECT_EQ(core.played, std::vector<std::string>{"Alarm"});
    // The fallback is also written into the properties, so get_property returns it instead of the
    // default "x".
    EXPECT_EQ(core.get_property("user.1_min_warning", "x"), "Alarm");
}

TEST(Warnings, MissingMainRuleWarnsNothing) {
    fake_core_services fakes;
    // install_default_rules is not called, so rule_map has no main rule to read.
    recording_core core(fakes.services());
    core.warn_time_left();
    EXPECT_TRUE(core.played.empty());
}

TEST(Warnings, SixMinuteRunDownThroughTheCycle) {
    fake_core_services fakes;  // Wednesday 10:00
    recording_core core(fakes.services());
    install_default_rules(core);
    core.set_property("user.5_min_warning", "Siren");
    core.set_property("user.1_min_warning", "Phone");
    core.set_property("user.10_sec_warning", "Alarm2");
    // Six minutes is 360 s, so 400 one-second passes run past zero and cross the 300, 60 and 10
    // second marks on the way.
    core.rule_map.at(monday_rule + 2)->limits[0] = 360;  // Wednesday: six minutes

    rule own("Program rule", period_kind::day);
    own.add_subrule(main_rule, 1);
    program p;
    p.name = "Game";
    p.paths = {"/games/game"};
    p.rule_id = core.add_rule(own);
    core.add_program(p);
    // Added straight to the fake processes rather than through enforcement_core, because this test
    // uses recording_core.
    fakes.processes->add_process({100, "/games/game"});

    for (int i = 0; i < 400; ++i) {
        fakes.clock->advance(seconds(1));
        core.run_pass();
    }
    EXPECT_EQ(core.played, (std::vector<std::string>{"Siren", "Phone", "Alarm2"}));
    // The program was ended once the day's time was gone.
    EXPECT_FALSE(fakes.processes->terminate_requests().empty());
}

}  // namespace
