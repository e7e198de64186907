#include "server/core/kill_client.h"

#include <exception>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "common/protocol.h"
#include "server/core/log.h"
#include "server/core/server_globals.h"
#include "server/core/zr_core_base.h"

namespace {

// The property keys of the texts and their built-in English values.
constexpr const char* k_header_key = "killmsg.translation.header";
constexpr const char* k_header_default = "Warning";
constexpr const char* k_base_key = "killmsg.translation.base";
constexpr const char* k_base_default =
    "You can't play now. Next time you can play:\n%1% starting from %2%:%3$02d";
constexpr const char* k_small_key = "killmsg.translation.small_base";
constexpr const char* k_small_default = "Next time you can play: %1% starting from %2%:%3$02d";
constexpr const char* k_noplay_key = "killmsg.translation.noplay";
constexpr const char* k_noplay_default = "You never can play anywere";
constexpr const char* k_never_key = "killmsg.translation.never";
constexpr const char* k_never_default = "Never";

struct weekday_text {
    const char* key;
    const char* english;
};
constexpr weekday_text k_weekdays[7] = {
    {"killmsg.translation.sunday", "Sunday"},     {"killmsg.translation.monday", "Monday"},
    {"killmsg.translation.tuesday", "Tuesday"},   {"killmsg.translation.wednesday", "Wednesday"},
    {"killmsg.translation.thursday", "Thursday"}, {"killmsg.translation.friday", "Friday"},
    {"killmsg.translation.saturday", "Saturday"},
};

// A copy of a rule of the core, or nullptr when the core has none under that id. Looking up
// never creates an entry.
const rule* find_rule(zr_core_base& core, std::int32_t id) {
    auto it = core.rule_map.find(id);
    return it == core.rule_map.end() ? nullptr : it->second.get();
}

bool blocks_user(const rule* r, std::int32_t user) {
    if (!r) return false;
    auto it = r->blocked.find(user);
    return it != r->blocked.end() && it->second;
}

// Whole hours modulo 24 and the minutes of a time offset, as minutes of a day (0..1439).
long minutes_of_day(boost::posix_time::time_duration offset) {
    if (offset.is_special()) return 0;
    const long hours = ((offset.hours() % 24) + 24) % 24;
    const long minutes = ((offset.minutes() % 60) + 60) % 60;
    return hours * 60 + minutes;
}

// The template filled with the three values; the English template when the stored one does
// not format (any local program may set it, so it must never break the thread).
std::string fill(const std::string& templ, const char* english, const next_play& r) {
    const long start = minutes_of_day(r.start_time);
    try {
        boost::format f(templ);
        // A translation may leave out the time; only a missing or malformed directive fails.
        f.exceptions(boost::io::all_error_bits ^ boost::io::too_many_args_bit);
        return (f % r.day_text % (start / 60) % (start % 60)).str();
    } catch (const std::exception&) {
        return (boost::format(english) % r.day_text % (start / 60) % (start % 60)).str();
    }
}

// A text without placeholders run through the formatter ("%%" becomes "%").
std::string fill_plain(const std::string& text, const char* english) {
    try {
        return boost::format(text).str();
    } catch (const std::exception&) {
        return english;
    }
}

}  // namespace

int day_rule_of_weekday(std::uint16_t weekday) {
    // The date library counts from Sunday, the day rules from Monday.
    return weekday < 7 ? fixed_rule::of_day((weekday + 6) % 7) : 0;
}

std::string weekday_name(zr_core_base& core, int weekday) {
    if (weekday < 0 || weekday > 6) return std::string();
    return core.get_property(k_weekdays[weekday].key, k_weekdays[weekday].english);
}

namespace {

// Looks at `first` and the six days after it, in order, for the first day whose weekday rule
// and the week rule both give the current user time; the "never" result when none does.
next_play first_day_with_time(zr_core_base& core, boost::gregorian::date first) {
    using namespace boost::posix_time;
    const std::int32_t user = core.current_user();
    const rule* week = find_rule(core, fixed_rule::week);
    const time_duration zero = seconds(0);
    for (int i = 0; i < 7; ++i) {
        const int wd = (first + boost::gregorian::days(i)).day_of_week().as_number();
        const rule* day = find_rule(core, day_rule_of_weekday(wd));
        // A missing weekday or week rule allows nothing that day.
        if (!day || !week || day->intervals.empty()) continue;
        const time_duration a = interval_time_for_user(day->intervals, user);
        const time_duration b = interval_time_for_user(week->intervals, user);
        const time_duration m = b < a ? b : a;
        if (m > zero)
            return {weekday_name(core, wd), m,
                    minutes(minutes_of_day(day->intervals.front().start))};
    }
    return {core.get_property(k_never_key, k_never_default), zero, zero};
}

}  // namespace

next_play next_play_time(zr_core_base& core, boost::gregorian::date date,
                         boost::posix_time::ptime now) {
    using namespace boost::posix_time;
    const std::int32_t user = core.current_user();
    const time_duration zero = seconds(0);

    if (date == now.date()) {
        g_log.line("This day");
        const int wd = date.day_of_week().as_number();
        if (const rule* day = find_rule(core, day_rule_of_weekday(wd))) {
            const time_duration left = day->duration_for(user);
            if (left > zero) {
                const long now_minutes =
                    now.time_of_day().hours() * 60L + now.time_of_day().minutes();
                time_duration start = zero;
                for (const time_interval& interval : day->intervals) {
                    const long s = minutes_of_day(interval.start);
                    g_log.line("This day: " + to_simple_string(left) + "-" +
                               std::to_string(now_minutes) + std::to_string(s));
                    if (now_minutes <= s) {
                        start = minutes(s);
                        break;
                    }
                }
                return {weekday_name(core, wd), left, start};
            }
        }
    }

    return first_day_with_time(core, date + boost::gregorian::days(1));
}

std::string kill_message_text(zr_core_base& core, bool short_form, boost::posix_time::ptime now) {
    using boost::gregorian::days;
    const char* key = short_form ? k_small_key : k_base_key;
    const char* english = short_form ? k_small_default : k_base_default;
    const std::string templ = core.get_property(key, english);

    const boost::gregorian::date today = now.date();
    next_play r;
    if (blocks_user(find_rule(core, fixed_rule::week), core.current_user())) {
        // The week is used up until its limit starts again on the coming Monday (a week ahead
        // when today is Monday), so that Monday is the first day that can be named.
        boost::gregorian::date monday = today + days(1);
        while (monday.day_of_week() != boost::date_time::Monday) monday += days(1);
        r = first_day_with_time(core, monday);
    } else {
        r = next_play_time(core, today, now);
    }
    if (r.amount == boost::posix_time::seconds(0) || r.amount.is_special())
        return fill_plain(core.get_property(k_noplay_key, k_noplay_default), k_noplay_default);
    return fill(templ, english, r);
}

Kill_Client::Kill_Client(platform::MessageBox& box, platform::Clock& clock)
    : box_(box), clock_(clock) {}

Kill_Client::~Kill_Client() {
    stop_and_join();
}

std::string Kill_Client::message_text(bool short_form) const {
    return g_core ? kill_message_text(*g_core, short_form, clock_.now()) : std::string();
}

bool Kill_Client::check_once() {
    std::string caption;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_core || !g_core->kill_message_pending()) return false;
        const boost::posix_time::ptime now = clock_.now();
        g_core->set_property("killmsg.next_time", kill_message_text(*g_core, true, now));
        text = kill_message_text(*g_core, false, now);
        g_core->message_pending = false;
        caption = g_core->get_property(k_header_key, k_header_default);
    }
    // Shown outside the mutex: the box stays open until the user dismisses it.
    const platform::MessageBoxResult result =
        box_.show(caption, text, [this] { return stop_requested(); });
    if (result.outcome == platform::MessageBoxResult::failed)
        g_log.timed_line("Could not show the message box: " + result.error);
    return true;
}

void Kill_Client::run() {
    bool failing = false;
    while (wait_for(std::chrono::milliseconds(100))) {
        try {
            check_once();
            failing = false;
        } catch (const std::exception& e) {
            // Nothing may end the thread; say so once per run of failures.
            if (!failing) g_log.timed_line(std::string("Kill message check failed: ") + e.what());
            failing = true;
        }
    }
}
