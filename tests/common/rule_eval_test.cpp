// Rule evaluation: period starts, charging through the rule tree, blocking by limit, windows
// and subrules, time left, and trees that are cyclic, deep or shared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/rule.h"

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

namespace {

// Builds a plain wall-clock ptime with no time zone involved.
ptime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return ptime(date(y, mo, d), hours(h) + minutes(mi) + seconds(s));
}

// A Wednesday.
const ptime wednesday = at(2030, 9, 18, 10);

// Day gives midnight, week gives Monday 00:00, month gives the 1st, year gives 1 January. The
// unknown kind 7 behaves like day. Traced: Wednesday 2030-09-18 18:48:44 gives a week start of
// Monday the 16th.
TEST(PeriodStart, CalendarBoundariesIgnoreTheTimeZone) {
    // Local wall-clock arithmetic only: the answers must not move with daylight saving time.
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    struct period_case {
        ptime t;
        period_kind kind;
        ptime expected;
    };
    const period_case cases[] = {
        {at(2030, 9, 18, 18, 48, 44), period_kind::day, at(2030, 9, 18)},
        {at(2030, 9, 18, 18, 48, 44), period_kind::week, at(2030, 9, 16)},
        {at(2030, 9, 18, 18, 48, 44), period_kind::month, at(2030, 9, 1)},
        {at(2030, 9, 18, 18, 48, 44), period_kind::year, at(2030, 1, 1)},
        {at(2030, 9, 18, 18, 48, 44), static_cast<period_kind>(7), at(2030, 9, 18)},
        {at(2030, 9, 16), period_kind::week, at(2030, 9, 16)},              // Monday 00:00:00
        {at(2030, 9, 22, 23, 59, 59), period_kind::week, at(2030, 9, 16)},  // Sunday 23:59:59
        {at(2030, 9, 22, 23, 59, 59), period_kind::day, at(2030, 9, 22)},
        // Spring forward (02:30 does not exist on the wall clock) and fall back (exists twice).
        {at(2024, 3, 31, 2, 30), period_kind::day, at(2024, 3, 31)},
        {at(2024, 3, 31, 2, 30), period_kind::week, at(2024, 3, 25)},
        {at(2024, 3, 31, 23, 59, 59), period_kind::month, at(2024, 3, 1)},
        {at(2024, 10, 27, 2, 30), period_kind::day, at(2024, 10, 27)},
        {at(2024, 10, 27, 2, 30), period_kind::week, at(2024, 10, 21)},
        {at(2024, 10, 27, 23, 59, 59), period_kind::year, at(2024, 1, 1)},
        {at(2024, 2, 29, 12), period_kind::day, at(2024, 2, 29)},
        {at(2024, 2, 29, 12), period_kind::week, at(2024, 2, 26)},
        {at(2024, 2, 29, 12), period_kind::month, at(2024, 2, 1)},
        {at(2024, 2, 29, 12), period_kind::year, at(2024, 1, 1)},
        {at(2024, 3, 1), period_kind::week, at(2024, 2, 26)},  // across the leap day
    };
    for (const auto& c : cases)
        EXPECT_EQ(period_start(c.t, c.kind), c.expected)
            << to_simple_string(c.t) << " kind " << static_cast<int>(c.kind);

    // Special times stay special and keep their kind: not-a-date-time stays not-a-date-time, and
    // positive infinity stays positive infinity.
    for (auto special : {boost::posix_time::not_a_date_time, boost::posix_time::pos_infin,
                         boost::posix_time::neg_infin}) {
        const ptime t(special);
        for (auto kind : {period_kind::day, period_kind::week, period_kind::year}) {
            const ptime p = period_start(t, kind);
            EXPECT_TRUE(p.is_special());
            EXPECT_EQ(p.is_not_a_date_time(), t.is_not_a_date_time());
            EXPECT_EQ(p.is_pos_infinity(), t.is_pos_infinity());
        }
    }
    // The first days of the date range have no Monday before them.
    EXPECT_TRUE(period_start(at(1400, 1, 1), period_kind::week).is_neg_infinity());
    EXPECT_EQ(period_start(at(1400, 1, 6), period_kind::week), at(1400, 1, 6));  // a Monday
    ::unsetenv("TZ");
    ::tzset();
}

// A day rule of user 0 with an all-day window, as the limit step needs it.
rule day_rule(int32_t limit, int32_t used, charge_kind mode) {
    // The window runs from 0 to 24 h, so an evaluation at any hour finds it open and only the
    // limit can block. Limits, usage and the window all belong to user 0 alone.
    rule r("R", period_kind::day);
    r.intervals = {time_interval(hours(0), hours(24), "", 0)};
    r.limits = {{0, limit}};
    r.used = {{0, used}};
    r.charge_mode = mode;
    return r;
}

// One step of a script run on one rule: a charge (seconds, stamp) or an evaluation at `at`,
// then the expected pending time, used time and (after an evaluation) blocked state.
struct step {
    // A charge uses seconds and stamp; an evaluation uses only when. blocked is checked only after
    // evaluate.
    enum { charge, evaluate } op;
    // 64 bits, so charges beyond the 32-bit range can be fed in to test saturation.
    int64_t seconds;
    // Charges with equal stamps belong to the same pass.
    int32_t stamp;
    ptime when;
    uint32_t pending;
    int32_t used;
    bool blocked;
};

// The expected values show two rules. Within one pass a charge keeps the larger amount; across
// passes, add sums and keep_larger keeps the maximum. A charge never moves time into used;
// evaluate does that. Blocking follows used before the pending time is added: 100 → 101 is not
// blocked, while 101 > 100 blocks on the next evaluation.
TEST(RuleEvaluation, ChargesAndTheLimitStep) {
    const ptime in = at(2030, 9, 18, 10);
    struct script {
        const char* name;
        rule r;
        std::vector<step> steps;
    };
    // A window of 20–21 h only, so an evaluation at 10:00 is outside it. The pending time is then
    // kept rather than moved into used, and a charge in the next pass raises it to 8.
    rule outside = day_rule(100, 0, charge_kind::add);
    outside.intervals = {time_interval(hours(20), hours(21), "", 0)};
    const script scripts[] = {
        {"keep_larger across passes",
         day_rule(1000, 0, charge_kind::keep_larger),
         {{step::charge, 1, 5, {}, 1, 0, false}, {step::charge, 1, 6, {}, 1, 0, false}}},
        {"add across passes",
         day_rule(1000, 0, charge_kind::add),
         {{step::charge, 1, 5, {}, 1, 0, false}, {step::charge, 1, 6, {}, 2, 0, false}}},
        {"same pass keeps the larger (add)",
         day_rule(1000, 0, charge_kind::add),
         {{step::charge, 3, 5, {}, 3, 0, false}, {step::charge, 2, 5, {}, 3, 0, false}}},
        {"same pass keeps the larger (keep_larger)",
         day_rule(1000, 0, charge_kind::keep_larger),
         {{step::charge, 3, 5, {}, 3, 0, false}, {step::charge, 2, 5, {}, 3, 0, false}}},
        {"unknown mode leaves pending",
         day_rule(1000, 0, static_cast<charge_kind>(9)),
         {{step::charge, 3, 5, {}, 0, 0, false}, {step::charge, 4, 5, {}, 4, 0, false}}},
        {"negative charge counts as 0",
         day_rule(1000, 10, charge_kind::add),
         {{step::charge, -5, 5, {}, 0, 10, false}, {step::evaluate, 0, 0, in, 0, 10, false}}},
        {"huge charges saturate instead of wrapping",
         day_rule(1000, 0, charge_kind::add),
         {{step::charge, 0x1'0000'0005, 5, {}, INT32_MAX, 0, false},
          {step::charge, INT32_MAX, 6, {}, INT32_MAX, 0, false},
          {step::evaluate, 0, 0, in, 0, INT32_MAX, false}}},
        {"used saturates at the top",
         day_rule(INT32_MAX, INT32_MAX - 1, charge_kind::add),
         {{step::charge, 100, 5, {}, 100, INT32_MAX - 1, false},
          {step::evaluate, 0, 0, in, 0, INT32_MAX, false}}},
        {"limit step: reaching limit + 1 blocks only on the next evaluation",
         day_rule(100, 100, charge_kind::keep_larger),
         {{step::charge, 1, 5, {}, 1, 100, false},
          {step::evaluate, 0, 0, in, 0, 101, false},
          {step::charge, 1, 6, {}, 1, 101, false},
          {step::evaluate, 0, 0, in, 0, 102, true}}},
        {"outside the windows: blocked, pending kept",
         outside,
         {{step::charge, 4, 5, {}, 4, 0, false},
          {step::evaluate, 0, 0, in, 4, 0, true},
          {step::charge, 4, 6, {}, 8, 0, true}}},
    };
    for (const auto& sc : scripts) {
        // Each script runs on a fresh copy of its rule, so its steps see only their own charges.
        rule r = sc.r;
        int n = 0;
        for (const step& s : sc.steps) {
            SCOPED_TRACE(std::string(sc.name) + " step " + std::to_string(n++));
            if (s.op == step::charge) {
                r.charge_tree(s.seconds, s.stamp);
                // Any charge marks the rule for evaluation; evaluate clears the mark.
                EXPECT_TRUE(r.needs_evaluation);
            } else {
                r.evaluate(s.when, 0);
                EXPECT_FALSE(r.needs_evaluation);
                EXPECT_EQ(r.blocked.at(0), s.blocked);
            }
            EXPECT_EQ(r.pending, s.pending);
            EXPECT_EQ(r.used.at(0), s.used);
        }
    }
}

// The rules of a new database: 16 (any_blocks) over 17 (all_block, over the weekday rules 19
// to 25) and 18 (week), plus a program rule 26 over 16.
class FixedTree : public ::testing::Test {
  protected:
    // Each weekday rule 19+d is a week rule whose window spans day d counted from Monday, with a
    // limit of one day. Rule 21 (d = 2) thus has the Wednesday window [48 h, 72 h).
    void SetUp() override {
        add(16, "Main rule", period_kind::day).limits[0] = 315360000;
        add(17, "Days rule", period_kind::day).combine_mode = combine_kind::all_block;
        add(18, "Week rule", period_kind::week).limits[0] = 7 * 86400;
        for (int d = 0; d < 7; ++d) {
            rule& r = add(19 + d, "day", period_kind::week);
            r.limits[0] = 86400;
            r.intervals = {time_interval(hours(24 * d), hours(24 * (d + 1)), "", 0)};
            rules[17]->add_subrule(19 + d, 1);
        }
        rules[16]->add_subrule(17, 1);
        rules[16]->add_subrule(18, 1);
        add(26, "Program rule", period_kind::day).add_subrule(16, 1);
        // Runs after every link is added. A link added later has no target until resolve is called
        // again, as the factor test does.
        resolve();
    }
    // Replaces any rule already at the id, sets the add charge mode, and returns it so the caller
    // can set limits or links.
    rule& add(int32_t id, const char* name, period_kind kind) {
        rules[id] = std::make_unique<rule>(name, kind);
        rules[id]->charge_mode = charge_kind::add;
        return *rules[id];
    }
    void resolve() {
        for (auto& [id, r] : rules) r->resolve_subrules(rules);
    }
    void evaluate_all(ptime now) {
        for (auto& [id, r] : rules) r->evaluate(now, 0);
    }
    rule_map rules;
};

// One charge of rule 26 sets pending 1 on all ten rules below it. Rules 19–25 are reached through
// both 17 and 16, yet each is charged only once.
TEST_F(FixedTree, ChargeReachesEveryRuleBelowOnce) {
    rules[26]->charge_tree(1, 1);
    for (auto& [id, r] : rules) {
        EXPECT_EQ(r->pending, 1u) << id;
        EXPECT_TRUE(r->needs_evaluation) << id;
    }
    // Wednesday: only Wednesday's rule (21) finds a window, so all_block on 17 follows it.
    evaluate_all(wednesday);
    for (auto& [id, r] : rules) {
        const bool weekday_rule = id >= 19 && id <= 25;
        // Rules without a window block, and their pending second is not moved into used.
        EXPECT_EQ(r->blocked.at(0), weekday_rule && id != 21) << id;
        EXPECT_EQ(r->used.at(0), weekday_rule && id != 21 ? 0 : 1) << id;
    }
    // The day's rule running out blocks the whole tree above it.
    rules[21]->used[0] = 86401;
    rules[26]->charge_tree(1, 2);
    evaluate_all(wednesday);
    EXPECT_TRUE(rules[21]->blocked.at(0));
    EXPECT_TRUE(rules[17]->blocked.at(0));
    EXPECT_TRUE(rules[16]->blocked.at(0));
    EXPECT_TRUE(rules[26]->blocked.at(0));
}

TEST_F(FixedTree, LinkFactorsScaleChargesAndNeverLowerUsedTime) {
    struct factor_case {
        int32_t factor;
        int64_t charge;
        uint32_t expected;
    };
    // Traced: factor 2 turns a charge of 1 into 2; factor zero or negative gives 0; 3 × INT32_MAX
    // saturates at INT32_MAX.
    const factor_case cases[] = {
        {2, 1, 2},
        {0, 1, 0},
        {-1, 1, 0},
        {INT32_MIN, 5, 0},
        {3, INT32_MAX, INT32_MAX},  // the product does not fit 32 bits
    };
    int32_t stamp = 10;
    for (const auto& c : cases) {
        rule& program_rule = *rules[26];
        // Replacing the link gives it a new factor but no target, hence the resolve call.
        program_rule.delete_subrule(16);
        program_rule.add_subrule(16, c.factor);
        resolve();
        // Resets every rule to pending 0 and used 50 for user 0, using the comma operator. Each
        // case gets a fresh stamp, so the cases never share a pass.
        for (auto& [id, r] : rules) r->pending = 0, r->used[0] = 50;
        program_rule.charge_tree(c.charge, ++stamp);
        EXPECT_EQ(rules[16]->pending, c.expected) << c.factor;
        EXPECT_EQ(rules[18]->pending, c.expected) << c.factor;
        evaluate_all(wednesday);
        EXPECT_GE(rules[16]->used.at(0), 50) << c.factor;
    }
}

TEST_F(FixedTree, AChargeAfterAnEvaluationInTheSamePassMarksTheTreeAgain) {
    rules[26]->charge_tree(1, 7);
    evaluate_all(wednesday);
    // The same stamp 7 is used again after the evaluation.
    rules[26]->charge_tree(1, 7);
    for (auto& [id, r] : rules) EXPECT_TRUE(r->needs_evaluation) << id;
    // Monday's rule never found a window: its pending second stays, raised to no more than 1.
    EXPECT_EQ(rules[19]->pending, 1u);
}

// Without subrules, all_block blocks, while any_blocks and an unknown mode do not. With subrules,
// all_block needs every one closed and any_blocks needs just one, while the unknown mode 5 stays
// open.
TEST(RuleEvaluation, CombineModesWithAndWithoutSubrules) {
    auto open_rule = [] { return std::make_unique<rule>("open", period_kind::day); };
    auto closed_rule = [] {
        auto r = std::make_unique<rule>("closed", period_kind::day);
        // A rule with no window blocks, whereas a new rule's default window leaves it open.
        r->intervals.clear();  // no window: blocks
        return r;
    };
    struct combine_case {
        combine_kind mode;
        std::vector<bool> subrules_closed;
        bool expected;
    };
    const combine_case cases[] = {
        {combine_kind::all_block, {}, true},
        {combine_kind::any_blocks, {}, false},
        {static_cast<combine_kind>(5), {}, false},
        {combine_kind::all_block, {true, false}, false},
        {combine_kind::all_block, {true, true}, true},
        {combine_kind::any_blocks, {false, false}, false},
        {combine_kind::any_blocks, {false, true}, true},
        {static_cast<combine_kind>(5), {true, true}, false},
    };
    for (const auto& c : cases) {
        rule_map rules;
        rules[1] = std::make_unique<rule>("top", period_kind::day);
        rules[1]->combine_mode = c.mode;
        int32_t id = 2;
        for (bool closed : c.subrules_closed) {
            rules[id] = closed ? closed_rule() : open_rule();
            rules[1]->add_subrule(id++, 1);
        }
        rules[1]->resolve_subrules(rules);
        // No charge is made, so every rule is marked by hand; otherwise evaluate would leave them
        // unchanged.
        for (auto& [i, r] : rules) r->needs_evaluation = true;
        rules[1]->evaluate(wednesday, 0);
        EXPECT_EQ(rules[1]->blocked.at(0), c.expected)
            << static_cast<int>(c.mode) << " with " << c.subrules_closed.size() << " subrules";
    }
}

TEST(RuleEvaluation, NewUserGetsZeroEntriesAndIsBlockedWithoutWindows) {
    rule r("R", period_kind::day);
    r.needs_evaluation = true;
    // Evaluating for a user with no entries creates limit and used entries of 0 for that user.
    r.evaluate(wednesday, 3);
    EXPECT_EQ(r.limits.at(3), 0);
    EXPECT_EQ(r.used.at(3), 0);
    EXPECT_TRUE(r.blocked.at(3));  // the all-time window belongs to user 0 only

    // Not marked: nothing changes.
    r.blocked[3] = false;
    r.evaluate(wednesday, 3);
    EXPECT_FALSE(r.blocked.at(3));
}

TEST(RuleEvaluation, UnresolvedLinksAreNotFollowed) {
    rule r("R", period_kind::day);
    r.combine_mode = combine_kind::any_blocks;
    // Id 99 is never resolved, so charging and evaluation skip this link. any_blocks with no
    // followed link stays open.
    r.add_subrule(99, 1);  // names no rule
    r.charge_tree(1, 1);
    r.evaluate(wednesday, 0);
    EXPECT_FALSE(r.blocked.at(0));
    r.compute_time_left(wednesday);
    // The expected time left is the default all-time window of 3650 days from the day's start,
    // minus the 10 hours already past at 10:00.
    EXPECT_EQ(r.time_left.at(0), hours(24 * 3650) - hours(10));
}

TEST(RuleEvaluation, TimeLeftFromLimitAndTodaysWindows) {
    auto w = [](time_duration from, time_duration to) { return time_interval(from, to, "", 0); };
    const time_duration day = hours(24);
    struct left_case {
        const char* name;
        period_kind kind;
        int32_t limit, used;
        std::vector<time_interval> windows;
        ptime now;
        time_duration expected;
    };
    const int32_t lots = 1'000'000;
    const ptime monday_9 = at(2030, 9, 16, 9);
    // Traced: at 07:00 the window 8–12 h offers 4 h, but the limit leaves 7200 − 1800 = 5400 s, so
    // 5400 s wins. At 11:00 only 1 h of the window remains. Week windows are offsets from Monday,
    // and only today's count. A window crossing midnight counts up to its end. INT32_MAX −
    // INT32_MIN must not wrap and is expected to yield INT32_MAX seconds.
    const left_case cases[] = {
        {"inside a window",
         period_kind::day,
         7200,
         1800,
         {w(hours(8), hours(12))},
         at(2030, 9, 18, 11),
         hours(1)},
        {"before a window",
         period_kind::day,
         7200,
         1800,
         {w(hours(8), hours(12))},
         at(2030, 9, 18, 7),
         seconds(5400)},
        {"after the window",
         period_kind::day,
         7200,
         1800,
         {w(hours(8), hours(12))},
         at(2030, 9, 18, 13),
         hours(0)},
        {"week rule counts today only",
         period_kind::week,
         lots,
         0,
         {w(hours(8), hours(12)), w(day + hours(8), day + hours(12))},
         monday_9,
         hours(3)},
        {"unsorted windows: a later day first",
         period_kind::week,
         lots,
         0,
         {w(day + hours(8), day + hours(12)), w(hours(10), hours(11))},
         monday_9,
         hours(1)},
        {"reversed window adds nothing",
         period_kind::day,
         lots,
         0,
         {w(hours(12), hours(8)), w(hours(10), hours(11))},
         at(2030, 9, 18, 9),
         hours(1)},
        {"empty window adds nothing",
         period_kind::day,
         lots,
         0,
         {w(hours(10), hours(10))},
         at(2030, 9, 18, 9),
         hours(0)},
        {"window across midnight counts to its end",
         period_kind::day,
         lots,
         0,
         {w(hours(23), hours(26))},
         at(2030, 9, 18, 9),
         hours(3)},
        {"all-time window: the limit decides",
         period_kind::day,
         3600,
         600,
         {w(hours(0), hours(24 * 3650))},
         at(2030, 9, 18, 9),
         seconds(3000)},
        {"used above limit is 0, never negative",
         period_kind::day,
         100,
         5000,
         {w(hours(0), hours(24))},
         at(2030, 9, 18, 9),
         hours(0)},
        {"limit - used does not overflow",
         period_kind::day,
         INT32_MAX,
         INT32_MIN,
         {w(hours(0), hours(24 * 30000))},
         at(2030, 9, 18, 0),
         seconds(INT32_MAX)},
    };
    for (const auto& c : cases) {
        rule r("R", c.kind);
        r.limits = {{0, c.limit}};
        r.used = {{0, c.used}};
        r.intervals = c.windows;
        r.compute_time_left(c.now);
        EXPECT_EQ(r.time_left.at(0), c.expected) << c.name;
    }

    // With no limit entries, time_left stays empty even though user 4 has usage.
    rule no_limit("R", period_kind::day);
    no_limit.limits.clear();
    no_limit.used = {{4, 10}};
    no_limit.compute_time_left(wednesday);
    EXPECT_TRUE(no_limit.time_left.empty());
}

TEST(RuleEvaluation, SubrulesBoundTheTimeLeft) {
    // Each subrule is a day rule with the all-time window whose limit is its time left at
    // 10:00; a subrule with limit < 0 has no entry for user 0 and so counts as 1 hour.
    struct sub {
        int32_t seconds_left;
        int32_t factor;
    };
    struct bound_case {
        const char* name;
        combine_kind mode;
        std::vector<sub> subs;
        time_duration expected;
    };
    const time_duration own = hours(5);
    // The top rule alone allows 5 h. Traced: any_blocks with a subrule that has 1800 s left and
    // factor 2 gives 1800 / 2 = 900 s = 15 min. all_block uses the largest subrule time, so 1 h
    // and 0 give 1 h. A link with factor 0 or below gives no bound, leaving the top rule's own 5
    // h.
    const bound_case cases[] = {
        {"all_block takes the largest", combine_kind::all_block, {{3600, 1}, {0, 1}}, hours(1)},
        {"all_block without links is 0", combine_kind::all_block, {}, hours(0)},
        {"any_blocks divides by the factor", combine_kind::any_blocks, {{1800, 2}}, minutes(15)},
        {"any_blocks takes the smallest",
         combine_kind::any_blocks,
         {{7200, 1}, {600, 1}},
         minutes(10)},
        {"missing entry counts as 1 hour", combine_kind::any_blocks, {{-1, 1}}, hours(1)},
        {"factor 0 sets no bound", combine_kind::any_blocks, {{60, 0}}, own},
        {"negative factor sets no bound", combine_kind::any_blocks, {{60, -1}}, own},
        {"factor 0 leaves all_block unbounded", combine_kind::all_block, {{60, 0}, {0, 1}}, own},
        {"other modes ignore subrules", static_cast<combine_kind>(4), {{0, 1}}, own},
    };
    for (const auto& c : cases) {
        rule_map rules;
        rules[1] = std::make_unique<rule>("top", period_kind::day);
        rules[1]->limits = {{0, 5 * 3600}};
        rules[1]->combine_mode = c.mode;
        int32_t id = 2;
        for (const sub& s : c.subs) {
            rules[id] = std::make_unique<rule>("sub", period_kind::day);
            // Limits only for user 8 leave user 0 without an entry, which counts as 1 hour.
            if (s.seconds_left < 0)
                rules[id]->limits = {{8, 100}};
            else
                rules[id]->limits = {{0, s.seconds_left}};
            rules[1]->add_subrule(id++, s.factor);
        }
        rules[1]->resolve_subrules(rules);
        rules[1]->compute_time_left(wednesday);
        EXPECT_EQ(rules[1]->time_left.at(0), c.expected) << c.name;
    }
}

TEST(RuleEvaluation, ResetPeriodUsageByKind) {
    struct reset_case {
        bool day, week, month, year;
        std::vector<bool> reset;  // day, week, month, year, unknown kind
    };
    const reset_case cases[] = {
        {true, false, false, false, {true, false, false, false, false}},
        {true, true, false, false, {true, true, false, false, false}},
        {false, false, true, true, {false, false, true, true, false}},
        {true, true, true, true, {true, true, true, true, false}},
    };
    for (const auto& c : cases) {
        // k values 0–3 are cast to period_kind and compared with the day, week, month and year
        // flags in that order; k = 4 uses kind 9, which no flag resets.
        for (int k = 0; k < 5; ++k) {
            rule r("R", static_cast<period_kind>(k == 4 ? 9 : k));
            r.used = {{0, 10}, {2, 20}};
            r.pending = 3;
            r.reset_period_usage(c.day, c.week, c.month, c.year);
            const bool reset = c.reset[k];
            // A reset zeroes every user's used time but keeps the keys. It marks the rule for
            // evaluation and leaves pending alone.
            EXPECT_EQ(r.used, (reset ? std::map<int32_t, int32_t>{{0, 0}, {2, 0}}
                                     : std::map<int32_t, int32_t>{{0, 10}, {2, 20}}))
                << k;
            EXPECT_EQ(r.needs_evaluation, reset) << k;
            EXPECT_EQ(r.pending, 3u);
        }
    }
}

// A cycle, a chain far deeper than any real tree, and a tower of shared subrules: every walk
// ends, without overflowing the stack and without walking each path separately.
TEST(RuleEvaluation, HostileTreesTerminate) {
    {
        rule_map rules;
        rules[1] = std::make_unique<rule>("A", period_kind::day);
        rules[2] = std::make_unique<rule>("B", period_kind::day);
        rules[1]->charge_mode = rules[2]->charge_mode = charge_kind::add;
        rules[1]->add_subrule(2, 1);
        // Rules 1 and 2 link to each other, forming a cycle. A charge still reaches each rule
        // once, so both end with pending 1, not more.
        rules[2]->add_subrule(1, 1);
        rules[1]->add_subrule(1, 1);  // and a link to itself
        for (auto& [id, r] : rules) r->resolve_subrules(rules);
        rules[1]->charge_tree(1, 1);
        EXPECT_EQ(rules[1]->pending, 1u);
        EXPECT_EQ(rules[2]->pending, 1u);
        rules[1]->evaluate(wednesday, 0);
        rules[1]->compute_time_left(wednesday);
        EXPECT_FALSE(rules[1]->blocked.at(0));
        EXPECT_EQ(rules[1]->used.at(0), 1);
    }
    {
        const int n = 1000;
        rule_map rules;
        for (int i = 0; i < n; ++i) {
            rules[i] = std::make_unique<rule>("chain", period_kind::day);
            rules[i]->combine_mode = combine_kind::all_block;
            // Each rule in the chain links to the next one.
            if (i + 1 < n) rules[i]->add_subrule(i + 1, 1);
        }
        for (auto& [id, r] : rules) r->resolve_subrules(rules);
        rules[0]->charge_tree(1, 1);
        // Index equals depth, counted from the root at 0. The charge reaches depth max_rule_depth
        // and stops before the next rule.
        EXPECT_EQ(rules[max_rule_depth]->pending, 1u);
        EXPECT_EQ(rules[max_rule_depth + 1]->pending, 0u);
        rules[0]->evaluate(wednesday, 0);
        rules[0]->compute_time_left(wednesday);
        EXPECT_FALSE(rules[0]->needs_evaluation);
    }
    {
        // 48 levels of two rules, each linking both rules of the next level: 2^48 paths.
        const int levels = 48;
        rule_map rules;
        for (int i = 0; i < 2 * levels; ++i) {
            rules[i] = std::make_unique<rule>("shared", period_kind::day);
            rules[i]->combine_mode = combine_kind::all_block;
        }
        // The last level has no subrules; any_blocks lets it stay open.
        rules[2 * levels - 2]->combine_mode = combine_kind::any_blocks;
        rules[2 * levels - 1]->combine_mode = combine_kind::any_blocks;
        // Both rules of level l link to both rules of level l + 1.
        for (int l = 0; l + 1 < levels; ++l)
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b) rules[2 * l + a]->add_subrule(2 * (l + 1) + b, 1);
        for (auto& [id, r] : rules) r->resolve_subrules(rules);
        rules[0]->charge_tree(1, 1);
        rules[0]->evaluate(wednesday, 0);
        rules[0]->compute_time_left(wednesday);
        // all_block stops at the first open subrule, so the first rule of each level is the one
        // evaluated; its charge moved into used.
        EXPECT_EQ(rules[2 * levels - 2]->pending, 0u);
        EXPECT_EQ(rules[2 * levels - 2]->used.at(0), 1);
        // The second rule of the last level is never evaluated, so its charged second stays
        // pending.
        EXPECT_EQ(rules[2 * levels - 1]->pending, 1u);
        EXPECT_FALSE(rules[0]->blocked.at(0));
    }
}

}  // namespace
