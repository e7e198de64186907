// The steps of the main cycle: process scan, time accounting, period roll-over, warnings,
// closing of forbidden programs and the kill-message check. Minimal versions; the enforcement
// code replaces them.

#include "server/core/zr_core.h"

namespace {

// The charge stamp of a pass. The counter wraps; rules only compare stamps for equality.
std::int32_t stamp_of(std::uint32_t counter) {
    return static_cast<std::int32_t>(counter);
}

}  // namespace

void zr_core::reevaluate_rules() {
    const auto t = now();
    for (auto& [id, r] : rule_map) r->charge_tree(0, stamp_of(evaluation_counter));
    ++evaluation_counter;
    for (auto& [id, r] : rule_map) r->evaluate(t, current_user_id);
    for (auto& [id, r] : rule_map) r->compute_time_left(t);
}

void zr_core::account_time() {}

void zr_core::close_forbidden_programs() {}

bool zr_core::kill_message_pending() {
    return false;
}

void zr_core::scan_processes() {}

void zr_core::roll_periods() {}

void zr_core::play_sound(const std::string& melody) {}
