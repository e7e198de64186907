/*
 * Builds a zr_core on fake services with a fixed rule tree and gives tests small steps to drive
 * it: adding controlled programs, starting or stopping fake processes, and running passes,
 * optionally after moving the fake clock. Every program gets its own rule linked under the main
 * rule, so its time also reaches the tree. add_blocked_program_known_by_its_file runs passes until
 * the core has taken the file's identity.
 */
#include "enforcement_fixture.h"

#include <chrono>

#include "platform/testing/eventually.h"

using boost::posix_time::hours;

void install_default_rules(zr_core& core) {
    core.set_users({{0, user_entry("All users")}});
    // The ids returned here are not checked; the subrule links below use the fixed constants
    // 16..25, so the order of these adds must stay main, days, week, Monday..Sunday.
    auto add = [&](rule r) { return core.add_rule(r); };

    rule main("Main rule", period_kind::day);
    add(main);  // 16
    rule days("Days rule", period_kind::day);
    days.combine_mode = combine_kind::all_block;
    add(days);  // 17
    rule week("Week rule", period_kind::week);
    // 7 * 24 * 3600 = 604800 seconds for user 0, the whole week, with one interval spanning it.
    week.limits = {{0, 7 * 24 * 3600}};
    week.intervals = {time_interval(hours(0), hours(7 * 24), "Full week rule", 0)};
    add(week);  // 18
    static const char* names[7] = {"Monday rule",   "Tuesday rule", "Wednesday rule",
                                   "Thursday rule", "Friday rule",  "Saturday rule",
                                   "Sunday rule"};
    for (int d = 0; d < 7; ++d) {
        rule day(names[d], period_kind::week);
        day.limits = {{0, 24 * 3600}};
        // For d = 2 this is hours 48 to 72 from the week's start: the third day.
        day.intervals = {time_interval(hours(24 * d), hours(24 * (d + 1)), "", 0)};
        add(day);  // 19 + d
    }
    core.add_subrule(main_rule, subrule_link{days_rule, 1});
    core.add_subrule(main_rule, subrule_link{week_rule, 1});
    for (int d = 0; d < 7; ++d) core.add_subrule(days_rule, subrule_link{monday_rule + d, 1});
}

// fakes is declared before core, so it is built first and make_core sees finished fakes.
enforcement_core::enforcement_core(boost::posix_time::ptime start)
    : fakes(start), core(fakes.make_core()) {
    install_default_rules(*core);
}

std::int32_t enforcement_core::add_program(const std::string& name, const std::string& path) {
    rule own("Program rule", period_kind::day);
    // Factor 1 under the main rule, so seconds charged to this rule also reach the main rule.
    own.add_subrule(main_rule, 1);
    program p;
    p.name = name;
    p.paths = {path};
    p.rule_id = core->add_rule(own);
    return core->add_program(p);
}

bool enforcement_core::add_blocked_program_known_by_its_file(const std::string& name,
                                                             const std::string& path,
                                                             std::int32_t& id) {
    id = add_program(name, path);
    rule_of_program(id).intervals.clear();
    const std::int32_t added = id;
    // Runs one pass per poll, every millisecond for up to ten seconds; the result is eventually's,
    // so a timeout returns false with id still set.
    return platform::eventually(
        [&] {
            pass();
            return core->find_program(added).has_identity();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
}

rule& enforcement_core::rule_of_program(std::int32_t program_id) {
    return rule_by_id(core->find_program(program_id).rule_id);
}

rule& enforcement_core::rule_by_id(std::int32_t rule_id) {
    // at() throws for an unknown id; the reference lets tests edit the stored rule in place.
    return *core->rule_map.at(rule_id);
}

void enforcement_core::start(pid_t pid, const std::string& exe) {
    fakes.processes->add_process({pid, exe});
}

void enforcement_core::stop(pid_t pid) {
    fakes.processes->remove_process(pid);
}

void enforcement_core::pass() {
    core->run_pass();
}

void enforcement_core::pass_after(boost::posix_time::time_duration delta) {
    // The clock moves first, so the pass sees the new time.
    fakes.clock->advance(delta);
    pass();
}
