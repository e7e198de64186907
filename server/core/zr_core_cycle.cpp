// The time accounting of the main cycle: charging the elapsed second, the period roll-over and
// the re-evaluation of every rule for the current user.

#include <algorithm>

#include "server/core/log.h"
#include "server/core/zr_core.h"

namespace {

// The charge stamp of a pass. The counter wraps; rules only compare stamps for equality.
std::int32_t stamp_of(std::uint32_t counter) {
    return static_cast<std::int32_t>(counter);
}

// The seconds one pass charges: the time since the previous pass in whole seconds, at most
// one, and never negative, so a clock set back (the autumn time change) charges nothing
// instead of handing time back.
std::int64_t charge_of(boost::posix_time::time_duration elapsed) {
    if (elapsed.is_special() || elapsed.is_negative()) return 0;
    return std::min<std::int64_t>(elapsed.total_seconds(), 1);
}

// Moves `boundary` back to `expected` when it lies beyond it, which happens only after the
// clock was ahead; a special (unreadable) boundary is recomputed as well. Returns whether it
// changed.
bool pull_back(boost::gregorian::date& boundary, boost::gregorian::date expected) {
    if (!boundary.is_special() && boundary <= expected) return false;
    boundary = expected;
    return true;
}

// Charges the rule and the rules below it for one running program, as one pass does.
void charge_rule(rule_map_type& rules, std::int32_t rule_id, std::int64_t seconds,
                 std::int32_t stamp) {
    auto r = rules.find(rule_id);
    if (r != rules.end() && r->second) r->second->charge_tree(seconds, stamp);
}

// Marks every rule of the map with the stamp and evaluates it for the user at t.
void evaluate_rules(rule_map_type& rules, std::int32_t stamp, boost::posix_time::ptime t,
                    std::int32_t user) {
    for (auto& [id, r] : rules)
        if (r) r->charge_tree(0, stamp);
    for (auto& [id, r] : rules)
        if (r) r->evaluate(t, user);
}

void reset_usage(rule_map_type& rules, bool week, bool month, bool year) {
    for (auto& [id, r] : rules)
        if (r) r->reset_period_usage(true, week, month, year);
}

}  // namespace

void zr_core::mark_and_evaluate(boost::posix_time::ptime t) {
    const std::int32_t stamp = stamp_of(evaluation_counter);
    ++evaluation_counter;
    evaluate_rules(rule_map, stamp, t, current_user_id);
    // The state before each waiting change goes on with the clock as the rules do.
    for (forbidden_note& note : forbidden_notes) {
        evaluate_rules(note.rules, stamp, t, current_user_id);
        note.evaluated_user = current_user_id;
    }
}

void zr_core::compute_all_time_left(boost::posix_time::ptime t) {
    // One walk for all rules: the main rule and its subtree are not recomputed for every
    // program rule that links to them.
    rule::compute_time_left_all(rule_map, t);
}

void zr_core::reevaluate_rules() {
    const boost::posix_time::ptime t = now();
    mark_and_evaluate(t);
    compute_all_time_left(t);
}

void zr_core::account_time() {
    const boost::posix_time::ptime t = now();
    const std::int64_t seconds = charge_of(t - previous_pass_time);

    const std::int32_t stamp = stamp_of(evaluation_counter);
    for (const auto& [program_id, since] : running_programs) {
        // The same stamp for every program of the pass: a rule reached from several running
        // programs is charged once.
        auto p = program_map.find(program_id);
        if (p != program_map.end()) charge_rule(rule_map, p->second.rule_id, seconds, stamp);
        // The same charge in the state before each waiting change, to the rule the program had
        // then; a program that the change added was not controlled then.
        for (forbidden_note& note : forbidden_notes) {
            auto before = note.programs.find(program_id);
            if (before != note.programs.end())
                charge_rule(note.rules, before->second.rule_id, seconds, stamp);
        }
    }
    // A program that the change deleted runs on in the state before it, where it is charged as
    // long as a process runs it as it was.
    for (forbidden_note& note : forbidden_notes)
        for (const auto& [program_id, before] : note.programs)
            if (program_map.count(program_id) == 0 && noted_program_runs(program_id, before))
                charge_rule(note.rules, before.rule_id, seconds, stamp);
    ++evaluation_counter;

    mark_and_evaluate(t);
    if (roll_over(t.date())) mark_and_evaluate(t);
    // Time left depends only on the evaluated state, so once per pass is enough.
    compute_all_time_left(t);

    if (!running_programs.empty()) warn_time_left();
    previous_pass_time = t;
}

void zr_core::roll_periods() {
    const boost::posix_time::ptime t = now();
    if (roll_over(t.date())) reevaluate_rules();
}

bool zr_core::roll_over(boost::gregorian::date today) {
    using namespace boost::gregorian;
    if (today.is_special()) return false;
    const period_boundaries expected = boundaries_after(today);

    // After the clock was ahead, a boundary may lie in that future; waiting for it would stop
    // every reset until then.
    bool pulled = pull_back(next_day, expected.day);
    pulled = pull_back(next_week, expected.week) || pulled;
    pulled = pull_back(next_month, expected.month) || pulled;
    pulled = pull_back(next_year, expected.year) || pulled;
    if (pulled) g_log.timed_line("Period boundaries lay ahead of the clock and were recomputed");

    if (today < next_day) return false;
    const bool week = today >= next_week;
    const bool month = today >= next_month;
    const bool year = today >= next_year;
    reset_usage(rule_map, week, month, year);
    for (forbidden_note& note : forbidden_notes) reset_usage(note.rules, week, month, year);

    // Each passed boundary moves to its first value after today, however long the server
    // was stopped.
    next_day = expected.day;
    if (week) next_week = expected.week;
    if (month) next_month = expected.month;
    if (year) next_year = expected.year;
    return true;
}
