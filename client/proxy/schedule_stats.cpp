/*
 * Turns the server's rules for the current user into the texts and tray state that each timer tick
 * shows. schedule_tick asks the client for the current user. When the window is shown, it also
 * fetches the user table and the day and week rules for the panel. It always fetches the main
 * rule, which decides the tray state and tooltip. The helpers clamp every duration to its period,
 * so damaged values from the server still give sane texts.
 */
#include "client/proxy/schedule_stats.h"

#include <algorithm>

#include "client/proxy/core_client.h"
#include "client/proxy/time_text.h"
#include "client/proxy/translate.h"
#include "common/protocol.h"

namespace pt = boost::posix_time;

namespace {

const pt::time_duration day_length = pt::hours(24);
const pt::time_duration week_length = pt::hours(24 * 7);

pt::time_duration clamp(pt::time_duration value, pt::time_duration low, pt::time_duration high) {
    // Special durations, such as not-a-date-time or infinity, count as the low bound.
    if (value.is_special()) return low;
    return std::clamp(value, low, high);
}

pt::time_duration seconds_in(int64_t seconds, pt::time_duration period) {
    // The seconds are held to 0..period before the cast to long, so the cast cannot overflow.
    // Example: -5 becomes 0, and 900000 against a day becomes 86400.
    return clamp(
        pt::seconds(static_cast<long>(std::clamp<int64_t>(seconds, 0, period.total_seconds()))),
        pt::seconds(0), period);
}

template <class Map>
auto value_or(const Map& map, int32_t key, typename Map::mapped_type fallback) {
    const auto it = map.find(key);
    return it == map.end() ? fallback : it->second;
}

}  // namespace

std::string now_play_text(int32_t user, const user_map& users) {
    const auto it = users.find(user);
    // User 0, or an id missing from the table, is shown as the default profile.
    if (user == 0 || it == users.end()) return translate("Default");
    return it->second.name();
}

interval_texts interval_share_texts(const rule& weekday_rule, int32_t user, int day_index) {
    // Only the part of each window inside the day counts, and never more than the whole day in
    // sum, so overlapping or reversed windows from a damaged rule cannot show nonsense. Each
    // offset is held to the day before it is shifted, so no value from the server can overflow.
    const pt::time_duration day_start = weekday_offset(day_index);
    const pt::time_duration day_end = day_start + day_length;
    pt::time_duration allowed = pt::seconds(0);
    for (const time_interval& i : weekday_rule.intervals) {
        if (i.user != user || i.start.is_special() || i.end.is_special()) continue;
        // Example: a window from one hour before day_start to two hours after it clamps to 0..2h
        // and adds two hours.
        const pt::time_duration start = clamp(i.start, day_start, day_end) - day_start;
        const pt::time_duration end = clamp(i.end, day_start, day_end) - day_start;
        if (end > start) allowed += end - start;
    }
    // Overlapping windows can sum to more than a day; the cap keeps the two shares summing to the
    // whole day.
    allowed = std::min(allowed, day_length);
    return {format_time_left_percent(allowed, day_length, true),
            format_time_left_percent(day_length - allowed, day_length, false)};
}

limit_texts limit_share_texts(const rule& r, int32_t user, pt::time_duration period) {
    // A user without a limit entry gets 3600 seconds, and one without a used entry gets 0.
    const pt::time_duration limit = seconds_in(value_or(r.limits, user, 3600), period);
    const pt::time_duration used = seconds_in(value_or(r.used, user, 0), period);
    pt::time_duration remaining = limit - used;
    // Example: limit 3600 and used 4000 give remaining 0 rather than a negative time.
    if (remaining.is_negative()) remaining = pt::seconds(0);
    limit_texts texts;
    texts.limit = format_time_left(limit, period, true);
    texts.played = format_time_left_percent(used, limit, false);
    // "Unlimited" only for a limit of the whole period, not whenever nothing was used yet.
    texts.remain = limit == period ? translate("Unlimited")
                                   : format_time_left_percent(remaining, limit, false);
    return texts;
}

tray_state choose_tray_state(bool administrator, const rule* main_rule, int32_t user) {
    if (administrator) return tray_state::administrator;
    // A user with no entry in the main rule's blocked map is not blocked.
    if (main_rule != nullptr && value_or(main_rule->blocked, user, false))
        return tray_state::blocked;
    return tray_state::may_play;
}

std::string remain_tooltip(const rule* main_rule, int32_t user) {
    // Without a main rule the tooltip shows one hour. Any duration is held to one day.
    const pt::time_duration left =
        clamp(main_rule != nullptr ? main_rule->duration_for(user) : pt::hours(1), pt::seconds(0),
              day_length);
    const std::string value = format_time_left(left, day_length, false);
    return translate_format("Remain time: %1%", value);
}

std::string terminated_default_text() {
    return translate(
        "Program was terminated by Pladorn (R)according to schedule set by administrator.\n\n"
        "You can't play now.");
}

tick_view schedule_tick(CoreClient& client, bool window_shown, int day_index, bool administrator) {
    tick_view view;
    const int32_t user = client.get_current_user();
    if (window_shown) {
        view.panel = true;
        view.now_play = now_play_text(user, client.get_users());
        // Example: a day index of 9 is read as 6, and -1 as 0.
        const int day = std::clamp(day_index, 0, 6);
        const int32_t day_rule = fixed_rule::of_day(day);
        client.get_rule(day_rule, true);
        // A rule that cannot be found leaves these panel texts as the view was constructed.
        if (const rule* r = client.find_rule(day_rule)) {
            view.intervals = interval_share_texts(*r, user, day);
            view.day = limit_share_texts(*r, user, day_length);
        }
        client.get_rule(fixed_rule::week, true);
        if (const rule* r = client.find_rule(fixed_rule::week))
            view.week = limit_share_texts(*r, user, week_length);
    }
    // The main rule is fetched on every tick, even with the window hidden, because the tray state
    // and tooltip need it.
    client.get_rule(fixed_rule::main, true);
    const rule* main_rule = client.find_rule(fixed_rule::main);
    view.state = choose_tray_state(administrator, main_rule, user);
    if (view.state == tray_state::blocked)
        view.tooltip = client.get_property("killmsg.next_time", terminated_default_text(), true);
    else
        view.tooltip = remain_tooltip(main_rule, user);
    return view;
}
