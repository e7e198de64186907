// The run-down warnings, the melodies and the kill-message check.

#include "common/protocol.h"
#include "server/core/zr_core.h"

namespace {

// A user's entry of a rule's blocked map; a user without entry is not blocked.
bool blocks(const rule& r, std::int32_t user) {
    auto it = r.blocked.find(user);
    return it != r.blocked.end() && it->second;
}

}  // namespace

void zr_core::warn_time_left() {
    auto main_rule = rule_map.find(fixed_rule::main);
    if (main_rule == rule_map.end() || !main_rule->second) return;
    using boost::posix_time::seconds;
    const boost::posix_time::time_duration left = main_rule->second->duration_for(current_user_id);

    const char* property = nullptr;
    if (left <= seconds(0)) {
        // Nothing is left: no melody while no time is available.
        warned_5_min = warned_1_min = warned_10_sec = true;
    } else if (left > seconds(300)) {
        warned_5_min = warned_1_min = warned_10_sec = false;
    } else if (left > seconds(60)) {
        warned_1_min = warned_10_sec = false;
        if (!warned_5_min) {
            warned_5_min = true;
            property = "user.5_min_warning";
        }
    } else if (left > seconds(10)) {
        warned_10_sec = false;
        warned_5_min = true;
        if (!warned_1_min) {
            warned_1_min = true;
            property = "user.1_min_warning";
        }
    } else {
        warned_5_min = warned_1_min = true;
        if (!warned_10_sec) {
            warned_10_sec = true;
            property = "user.10_sec_warning";
        }
    }
    if (property) play_sound(get_property(property, "Alarm"));
}

void zr_core::play_sound(const std::string& melody) {
    sound.play(melody, services().tones);
}

bool zr_core::kill_message_pending() {
    if (!message_pending) return false;
    // The message waits until the main rule blocks the user; a deleted main rule never does.
    auto main_rule = rule_map.find(fixed_rule::main);
    return main_rule != rule_map.end() && main_rule->second &&
           blocks(*main_rule->second, current_user_id);
}
