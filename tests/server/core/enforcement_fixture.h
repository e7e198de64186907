// Shared helpers for the enforcement tests: a core with the default rule tree on fake
// services, controlled programs with their own rules, and one main-cycle pass.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core_fixture.h"
#include "server/core/zr_core.h"

// The ids of the default rule tree: 16 main, 17 days, 18 week, 19..25 Monday..Sunday.
inline constexpr std::int32_t main_rule = 16;
inline constexpr std::int32_t days_rule = 17;
inline constexpr std::int32_t week_rule = 18;
inline constexpr std::int32_t monday_rule = 19;

// Gives the core user 0 and the ten rules of a new database, linked as a new database links
// them (16 -> 17, 18; 17 -> 19..25; factor 1).
void install_default_rules(zr_core& core);

// A core on fake services with the default rules, and helpers to drive it.
struct enforcement_core {
    explicit enforcement_core(boost::posix_time::ptime start = fake_core_services::default_start());

    // Adds a program at `path` with a rule of its own ("Program rule", linked to rule 16) and
    // returns the program id.
    std::int32_t add_program(const std::string& name, const std::string& path);
    // The same for the file at `path`, with a rule that allows no time, then passes until the
    // program is known by that file (false when it is not within ten seconds).
    bool add_blocked_program_known_by_its_file(const std::string& name, const std::string& path,
                                               std::int32_t& id);
    // The rule that governs the program.
    rule& rule_of_program(std::int32_t program_id);
    rule& rule_by_id(std::int32_t rule_id);

    // Starts or stops a fake process.
    void start(pid_t pid, const std::string& exe);
    void stop(pid_t pid);

    // One pass of the main cycle: scan, account, close.
    void pass();
    // Moves the clock by `delta`, then runs one pass.
    void pass_after(boost::posix_time::time_duration delta);

    fake_core_services fakes;
    std::unique_ptr<zr_core> core;
};
