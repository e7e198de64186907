/*
 * Implements the time helpers over boost posix_time durations. parse_time_text walks the text once
 * through a small state machine: leading blanks, hour digits, blanks, colon, blanks, minute
 * digits, blanks, an optional AM or PM, then trailing blanks. Range checks follow the walk. The
 * three formatters share split_duration, and the remaining-time texts route "Unlimited" through
 * translate.
 */
#include "client/proxy/time_text.h"

#include <cstdint>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "client/proxy/translate.h"

namespace pt = boost::posix_time;

namespace {

// Digit runs are read with this ceiling. It lies far above every total that can pass the
// range checks (168 hours of minutes), so a saturated value fails exactly like the true one.
constexpr std::int64_t kSaturation = 1'000'000;

// Once the value reaches the ceiling it stays there, since 1,000,000 × 10 exceeds it; below the
// ceiling the product is at most about 10 million, so it never overflows.
std::int64_t append_digit(std::int64_t value, char digit) {
    const std::int64_t next = value * 10 + (digit - '0');
    return next > kSaturation ? kSaturation : next;
}

struct hms {
    std::int64_t hours;
    std::int64_t minutes;
    std::int64_t seconds;
};

// Whole hours, minutes within the hour and seconds within the minute, each truncated toward
// zero, so a negative value carries its sign on every component.
hms split_duration(const pt::time_duration& value) {
    // For -1:30:15 the total is -5415, giving hours -1, minutes -90 % 60 = -30 and seconds -15.
    const std::int64_t total = value.total_seconds();
    return {total / 3600, (total / 60) % 60, total % 60};
}

}  // namespace

int day_index_of_weekday(int wx_weekday) {
    // The toolkit's Sunday 0 maps to the schedule's last day, 6; Monday 1 maps to 0.
    if (wx_weekday == 0) return 6;
    if (wx_weekday >= 1 && wx_weekday <= 6) return wx_weekday - 1;
    return 0;
}

boost::posix_time::time_duration weekday_offset(int day_index) {
    // Wednesday (2) gives 48 hours; the index is not range-checked.
    return boost::posix_time::hours(24 * day_index);
}

std::string translated_weekday_name(unsigned short weekday) {
    static const char* const kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
    // The weekday is unsigned, so only the upper bound needs checking.
    if (weekday > 6) return {};
    return translate(kNames[weekday]);
}

std::vector<std::string> split_comma_pieces(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            // For "a," the second search starts at 2, which equals the size, so substr gives the
            // empty last piece.
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

std::optional<pt::time_duration> parse_time_text(std::string_view text, bool week) {
    enum class marker { none, am, pm };
    int state = 0;
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    marker mark = marker::none;

    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool blank = c == ' ';
        const bool letter_ap = c == 'A' || c == 'P';
        switch (state) {
            case 0:
                if (digit) {
                    hours = c - '0';
                    state = 1;
                } else if (!blank) {
                    return std::nullopt;
                }
                break;
            case 1:
                if (digit) {
                    hours = append_digit(hours, c);
                } else if (blank) {
                    state = 2;
                } else if (c == ':') {
                    state = 3;
                } else {
                    return std::nullopt;
                }
                break;
            case 2:
                if (c == ':') {
                    state = 3;
                } else if (!blank) {
                    return std::nullopt;
                }
                break;
            case 3:
                if (digit) {
                    minutes = c - '0';
                    state = 4;
                } else if (!blank) {
                    return std::nullopt;
                }
                break;
            case 4:
            case 5:
                // In state 5, blanks have already followed the minutes, so a digit falls through
                // to rejection: "8:0 5" fails.
                if (digit && state == 4) {
                    minutes = append_digit(minutes, c);
                } else if (blank) {
                    state = 5;
                } else if (letter_ap) {
                    mark = c == 'A' ? marker::am : marker::pm;
                    state = 6;
                } else {
                    return std::nullopt;
                }
                break;
            case 6:
                if (c != 'M') return std::nullopt;
                state = 7;
                break;
            default:  // 7: only trailing blanks may follow the marker
                if (!blank) return std::nullopt;
                break;
        }
    }
    // A text may end only after minute digits, blanks after them, or a complete marker; "8:" and
    // "8:05 A" fail.
    if (state != 4 && state != 5 && state != 7) return std::nullopt;

    if (mark != marker::none && hours > 12) return std::nullopt;
    if (minutes > 60) return std::nullopt;
    // "12:00AM" becomes 0:00, "1:15 PM" becomes 13:15 and "12:30 PM" stays 12:30.
    if (mark == marker::am && hours == 12) hours = 0;
    if (mark == marker::pm && hours != 12) hours += 12;
    const std::int64_t limit = week ? 168 * 60 : 24 * 60;
    // The limit is applied after the marker conversion: "24:00" passes for a day and "24:01"
    // fails, while "11:60 PM" totals exactly 1440 minutes and passes.
    if (hours * 60 + minutes > limit) return std::nullopt;
    return pt::hours(hours) + pt::minutes(minutes);
}

std::string format_time_string(const pt::time_duration& value, bool with_seconds) {
    if (value.is_special()) return {};
    const hms parts = split_duration(value);
    if (with_seconds)
        return (boost::format("%02d:%02d:%02d") % parts.hours % parts.minutes % parts.seconds)
            .str();
    return (boost::format("%02d:%02d") % parts.hours % parts.minutes).str();
}

std::string format_time_left(const pt::time_duration& value, const pt::time_duration& reference,
                             bool check_unlimited) {
    // Equality with the reference is tested before the special-value check, so it wins whenever
    // both hold.
    if (check_unlimited && value == reference) return translate("Unlimited");
    if (value.is_special()) return {};
    const hms parts = split_duration(value);
    return (boost::format("%1$d:%2$02d:%3$02d") % parts.hours % parts.minutes % parts.seconds)
        .str();
}

std::string format_time_left_percent(const pt::time_duration& value,
                                     const pt::time_duration& reference, bool check_unlimited) {
    if (check_unlimited && value == reference) return translate("Unlimited");
    if (value.is_special() || reference.is_special()) return {};
    const hms parts = split_duration(value);
    // Durations hold at most about 9.2e12 whole seconds, so the product fits in 64 bits.
    const std::int64_t whole_reference = reference.total_seconds();
    std::int64_t percent = 0;
    // A reference under one second has zero whole seconds and gives 0% without dividing. For 30
    // minutes of 2 hours the result is 1800 × 100 / 7200 = 25, giving "0:30:00 (25%)".
    if (whole_reference != 0) percent = value.total_seconds() * 100 / whole_reference;
    // Only the upper end is capped, so a negative value keeps its negative percentage.
    if (percent > 100) percent = 100;
    return (boost::format("%1$d:%2$02d:%3$02d (%4%%%)") % parts.hours % parts.minutes %
            parts.seconds % percent)
        .str();
}
