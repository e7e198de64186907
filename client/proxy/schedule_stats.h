#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/program.h"
#include "common/rule.h"

class CoreClient;

// The main window's "Schedule statistics" panel and the tray icon's state, worked out from the
// server's rules without the toolkit. Every value from the server is untrusted: limits and used
// times are held to 0..period, intervals count only their part inside their day (a reversed one
// counts nothing), and a rule that never arrived leaves its texts out rather than being read.

/// The tray icon's picture, by its index in the client's image list.
enum class tray_state { administrator = 0, may_play = 1, blocked = 2 };

/// The three texts of one limit group (day or week).
struct limit_texts {
    std::string limit;   // "Unlimited" when the limit is the whole period
    std::string played;  // with its share of the limit
    std::string remain;  // with its share of the limit; "Unlimited" when the limit is the period
};

/// The two texts of the selected weekday's schedule.
struct interval_texts {
    std::string allowed;    // "Unlimited" when the user's windows cover the whole day
    std::string forbidden;  // the rest of the day
};

/// "Now play:": the translated "Default" for user 0 or a user the table lacks, else the name.
std::string now_play_text(int32_t user, const user_map& users);

/// The user's allowed and forbidden time in the weekday rule of day `day_index` (Monday 0 ...
/// Sunday 6), each with its share of 24 hours. The rule's intervals are offsets from Monday
/// 00:00; only their part within that day counts.
interval_texts interval_share_texts(const rule& weekday_rule, int32_t user, int day_index);

/// Limit, played and remaining time of the user in a rule whose period is `period` long. A user
/// without a limit has one hour, without used time none.
limit_texts limit_share_texts(const rule& r, int32_t user, boost::posix_time::time_duration period);

/// The tray state: administrator while logged in, else blocked when the main rule's blocked
/// entry of the user is set, else may play. A missing main rule counts as not blocked.
tray_state choose_tray_state(bool administrator, const rule* main_rule, int32_t user);

/// The tooltip "Remain time: H:MM:SS" with the main rule's time left for the user (one hour when
/// it has none or the rule is missing), held to 0..24 hours.
std::string remain_tooltip(const rule* main_rule, int32_t user);

/// The default of the forced read of "killmsg.next_time" (translated).
std::string terminated_default_text();

/// Everything one timer tick shows.
struct tick_view {
    bool panel = false;  // the panel's texts below were worked out (the window is shown)
    std::string now_play;
    std::optional<interval_texts> intervals;  // nothing when the weekday rule never arrived
    std::optional<limit_texts> day;
    std::optional<limit_texts> week;
    tray_state state = tray_state::may_play;
    std::string tooltip;
};

/// One timer tick's requests and texts. While the window is hidden only the current user, rule
/// 16 and (when blocked) the next-time text are asked for: at most three requests.
/// `day_index` is the selected weekday (Monday 0 ... Sunday 6).
tick_view schedule_tick(CoreClient& client, bool window_shown, int day_index, bool administrator);
