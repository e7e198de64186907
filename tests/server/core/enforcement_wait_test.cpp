// Closing while an administrator's change waits for the disk: the state before the change goes
// on with the clock, so a limit used up or a window that ends during the wait ends its game at
// the pass it would end it without the wait, while what only the change forbids waits for the
// change to be kept.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "enforcement_fixture.h"
#include "platform/testing/fake_processes.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

constexpr pid_t game_pid = 100;
constexpr pid_t other_pid = 101;
constexpr int passes = 8;

bool asked(enforcement_core& e, pid_t pid) {
    for (const pid_t p : e.fakes.processes->quit_requests())
        if (p == pid) return true;
    return false;
}

// A program whose own rule links to the main rule and to a group rule that no other program's
// rule reaches.
struct linked_program {
    std::int32_t id = 0;
    std::int32_t group_rule = 0;
};

linked_program add_linked_program(enforcement_core& e, const std::string& name,
                                  const std::string& path) {
    linked_program made;
    made.id = e.add_program(name, path);
    made.group_rule = e.core->add_rule(rule(name + " group rule", period_kind::day));
    e.core->add_subrule(e.core->find_program(made.id).rule_id, subrule_link{made.group_rule, 1});
    return made;
}

// The game's time runs out by the clock: it is forbidden at the fifth pass a second apart after
// the one that sees it start (a limit of 3 s is exceeded once 4 s have been used, which the
// fifth pass sees).
struct clock_case {
    const char* name;
    std::function<void(enforcement_core&, const linked_program&)> set_up;
};

const clock_case clock_cases[] = {
    {"OwnDayLimitUsedUp",
     [](enforcement_core& e, const linked_program& game) {
         e.rule_of_program(game.id).limits[0] = 3;
     }},
    {"OwnAllowedIntervalEnds",
     [](enforcement_core& e, const linked_program& game) {
         e.rule_of_program(game.id).intervals = {
             time_interval(hours(0), hours(10) + seconds(5), "", 0)};
     }},
    {"LinkedRuleLimitUsedUp",
     [](enforcement_core& e, const linked_program& game) {
         e.rule_by_id(game.group_rule).limits[0] = 3;
     }},
};

// How the waiting change forbids the other program, which its time alone never forbids.
struct change_case {
    const char* name;
    std::function<void(enforcement_core&, const linked_program&)> apply;
};

const change_case change_cases[] = {
    {"ClearsItsWindows",
     [](enforcement_core& e, const linked_program& other) {
         e.rule_of_program(other.id).intervals.clear();
     }},
    // The copies' links must lead to the copies: a link into the live rules would see the
    // change.
    {"BlocksARuleBelowItsOwn",
     [](enforcement_core& e, const linked_program& other) {
         e.rule_by_id(other.group_rule).intervals.clear();
     }},
    {"MovesItUnderABlockingRule",
     [](enforcement_core& e, const linked_program& other) {
         rule blocking("Blocking rule", period_kind::day);
         blocking.intervals.clear();
         program moved = e.core->find_program(other.id);
         moved.rule_id = e.core->add_rule(blocking);
         e.core->set_program(other.id, moved);
     }},
};

struct run_result {
    int game_closed_at = 0;          // the pass that asked the game to close; 0 for none
    bool other_asked = false;        // the other program was asked to close before the note went
    bool other_asked_after = false;  // ... at the pass after the note was dropped
};

// Starts the game and the other program, then, with `waiting`, notes the state and makes the
// change, and runs eight passes a second apart; then drops the note (the change is kept) and
// runs one more pass.
run_result run(const clock_case& clock, const change_case& change, bool waiting) {
    enforcement_core e;
    const linked_program game = add_linked_program(e, "Game", "/games/game");
    const linked_program other = add_linked_program(e, "Other", "/games/other");
    clock.set_up(e, game);
    e.core->reevaluate_rules();
    e.start(game_pid, "/games/game");
    e.start(other_pid, "/games/other");
    e.pass();

    std::uint64_t note = 0;
    if (waiting) {
        note = e.core->note_forbidden_programs();
        change.apply(e, other);
        e.core->reevaluate_rules();
    }
    run_result result;
    for (int pass = 1; pass <= passes; ++pass) {
        e.fakes.clock->advance(seconds(1));
        e.core->run_pass(waiting);
        if (result.game_closed_at == 0 && asked(e, game_pid)) result.game_closed_at = pass;
    }
    result.other_asked = asked(e, other_pid);
    if (waiting) e.core->drop_forbidden_note(note);
    e.pass_after(seconds(1));
    result.other_asked_after = asked(e, other_pid);
    return result;
}

class WaitingChangeTest : public ::testing::TestWithParam<std::tuple<clock_case, change_case>> {};

TEST_P(WaitingChangeTest, TimeRunsOutAsWithoutTheWaitWhatOnlyTheChangeForbidsWaits) {
    const auto& [clock, change] = GetParam();
    const run_result without = run(clock, change, false);
    ASSERT_EQ(without.game_closed_at, 5);
    ASSERT_FALSE(without.other_asked);

    const run_result waiting = run(clock, change, true);
    EXPECT_EQ(waiting.game_closed_at, without.game_closed_at);
    EXPECT_FALSE(waiting.other_asked) << "ended by a change still waiting";
    EXPECT_TRUE(waiting.other_asked_after) << "the change kept";
}

INSTANTIATE_TEST_SUITE_P(ClockAndChange, WaitingChangeTest,
                         ::testing::Combine(::testing::ValuesIn(clock_cases),
                                            ::testing::ValuesIn(change_cases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The change moves the game under a rule that blocks it, or deletes it: the state before the
// change charges the game's time to the rule it had then, and the game is ended when that rule's
// time runs out, at the pass it would be ended without the change.
struct former_rule_case {
    const char* name;
    std::function<void(enforcement_core&, std::int32_t)> apply;
};

const former_rule_case former_rule_cases[] = {
    {"MovedUnderABlockingRule",
     [](enforcement_core& e, std::int32_t game) {
         rule blocking("Blocking rule", period_kind::day);
         blocking.intervals.clear();
         program moved = e.core->find_program(game);
         moved.rule_id = e.core->add_rule(blocking);
         e.core->set_program(game, moved);
     }},
    {"Deleted", [](enforcement_core& e, std::int32_t game) { e.core->delete_program(game); }},
};

class FormerRuleTest : public ::testing::TestWithParam<former_rule_case> {};

TEST_P(FormerRuleTest, TheGameIsEndedWhenItsFormerRuleRunsOut) {
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/game");
    e.rule_of_program(game).limits[0] = 3;
    e.start(game_pid, "/games/game");
    e.pass();
    const std::uint64_t note = e.core->note_forbidden_programs();
    GetParam().apply(e, game);
    int closed_at = 0;
    for (int pass = 1; pass <= passes && closed_at == 0; ++pass) {
        e.fakes.clock->advance(seconds(1));
        e.core->run_pass(true);
        if (asked(e, game_pid)) closed_at = pass;
    }
    EXPECT_EQ(closed_at, 5);
    e.core->drop_forbidden_note(note);
}

INSTANTIATE_TEST_SUITE_P(Changes, FormerRuleTest, ::testing::ValuesIn(former_rule_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two changes wait: the older one's note is in force. The younger one's is kept up to date
// meanwhile, so once the older change is kept, a limit that runs out under the younger note
// ends its game at once, and what the older change forbade is closed.
TEST(WaitingChanges, TheYoungerNoteGoesOnWithTheClockWhileTheOlderIsInForce) {
    enforcement_core e;
    const std::int32_t early = e.add_program("Early", "/games/early");  // forbidden at pass 4
    const std::int32_t late = e.add_program("Late", "/games/late");     // at pass 8
    const std::int32_t first = e.add_program("First", "/games/first");
    const std::int32_t second = e.add_program("Second", "/games/second");
    e.rule_of_program(early).limits[0] = 2;
    e.rule_of_program(late).limits[0] = 6;
    e.core->reevaluate_rules();
    const std::map<std::int32_t, pid_t> pids = {
        {early, 100}, {late, 101}, {first, 102}, {second, 103}};
    e.start(100, "/games/early");
    e.start(101, "/games/late");
    e.start(102, "/games/first");
    e.start(103, "/games/second");
    e.pass();

    auto change = [&](std::int32_t program) {
        const std::uint64_t note = e.core->note_forbidden_programs();
        e.rule_of_program(program).intervals.clear();
        e.core->reevaluate_rules();
        return note;
    };
    const std::uint64_t older = change(first);
    const std::uint64_t younger = change(second);

    std::map<pid_t, int> closed_at;
    auto pass = [&](int n, bool waiting) {
        e.fakes.clock->advance(seconds(1));
        e.core->run_pass(waiting);
        for (const pid_t pid : e.fakes.processes->quit_requests()) closed_at.try_emplace(pid, n);
    };
    for (int n = 1; n <= 4; ++n) pass(n, true);
    e.core->drop_forbidden_note(older);
    for (int n = 5; n <= 9; ++n) pass(n, true);
    EXPECT_EQ(closed_at,
              (std::map<pid_t, int>{{pids.at(early), 4}, {pids.at(first), 5}, {pids.at(late), 8}}));
    e.core->drop_forbidden_note(younger);
    pass(10, false);
    EXPECT_EQ(closed_at.count(pids.at(second)), 1u);
}

// The day ends during the wait: the state before the change starts the new day with its used
// time reset, as the rules do, so a game whose limit was used up yesterday is allowed by it,
// and only the waiting change (which takes its windows away) forbids it.
TEST(WaitingChanges, AtMidnightTheStateBeforeTheChangeStartsTheNewDay) {
    enforcement_core e(
        ptime(date(2024, 1, 3), hours(23) + boost::posix_time::minutes(59) + seconds(58)));
    const std::int32_t game = e.add_program("Game", "/games/game");
    e.rule_of_program(game).limits[0] = 10;
    e.rule_of_program(game).used[0] = 20;
    e.pass();
    ASSERT_TRUE(e.rule_of_program(game).blocked.at(0));

    const std::uint64_t note = e.core->note_forbidden_programs();
    e.rule_of_program(game).intervals.clear();
    e.core->reevaluate_rules();
    e.pass_after(seconds(3));  // 00:00:01
    e.start(game_pid, "/games/game");
    e.pass_after(seconds(1));
    e.pass_after(seconds(1));
    EXPECT_FALSE(asked(e, game_pid)) << "ended on yesterday's used time";
    e.core->drop_forbidden_note(note);
    e.pass_after(seconds(1));
    EXPECT_TRUE(asked(e, game_pid));
}

// Whoever sits at the keyboard, the state before the change is evaluated for them: after the
// current user changes during the wait, the next pass closes what that state forbids the new
// user.
TEST(WaitingChanges, TheStateBeforeTheChangeIsEvaluatedForTheUserNowCurrent) {
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/game");
    // Allowed for user 0 all day; user 3 has no window in any rule.
    e.rule_of_program(game).intervals = {time_interval(hours(0), hours(24), "", 0)};
    e.start(game_pid, "/games/game");
    e.pass();
    const std::uint64_t note = e.core->note_forbidden_programs();
    e.core->set_current_user(3);
    e.fakes.clock->advance(seconds(1));
    e.core->run_pass(true);
    EXPECT_TRUE(asked(e, game_pid));
    e.core->drop_forbidden_note(note);
}

}  // namespace
