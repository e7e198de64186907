#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// The client's helpers for dates, weekdays, time texts and remaining-time texts.
//
// The work is done over plain strings and integers so that it can be tested without a display;
// client/ui/wx_time.h wraps them for the toolkit's types. None of them talks to the server or
// keeps state between calls. Texts shown to the user pass through `translate`, which returns the
// English text until the toolkit's catalog lookup is installed.

// The schedule's day index (Monday 0 ... Sunday 6) of a toolkit weekday (Sunday 0 ... Saturday
// 6). Any other value, the toolkit's invalid weekday included, gives 0.
int day_index_of_weekday(int wx_weekday);

// Where a day begins in the weekday rules, whose intervals are offsets from Monday 00:00: day
// `day_index` (Monday 0 ... Sunday 6) covers this offset up to 24 hours after it. Subtracting it
// turns a rule's offsets into offsets within the day, adding it turns them back.
boost::posix_time::time_duration weekday_offset(int day_index);

// The translated English name of a weekday, Sunday 0 to Saturday 6, as UTF-8; the empty text
// for any other value.
std::string translated_weekday_name(unsigned short weekday);

// The pieces of a comma-separated list exactly as they stand between the commas: nothing is
// trimmed and empty pieces are kept, so "" gives one empty piece and "a," gives "a" and "".
std::vector<std::string> split_comma_pieces(std::string_view text);

// Reads an hours-and-minutes text such as "8:05", " 8 : 5 ", "1:15 PM" or "12:00AM". Only the
// space counts as a blank and only the ASCII digits as digits; only upper-case "AM"/"PM" are
// markers. The total may not exceed 24:00, or 168:00 when `week` is set; minutes up to 60 are
// accepted (0:60 is one hour). Digit runs of any length are read with saturation, so a long run
// can never wrap back into range. Returns nothing for a text that is not a valid time.
std::optional<boost::posix_time::time_duration> parse_time_text(std::string_view text, bool week);

// "HH:MM" or "HH:MM:SS" of a duration: whole hours not reduced modulo 24 (168:00 for a week),
// minutes and seconds within their hour and minute, seconds dropped rather than rounded. A
// negative value shows its sign on every component. A special value (not a time, infinities)
// gives the empty text.
std::string format_time_string(const boost::posix_time::time_duration& value, bool with_seconds);

// The remaining-time text "H:MM:SS" (hours unpadded). When `check_unlimited` is set and the
// value equals the reference exactly, the translated "Unlimited" instead.
std::string format_time_left(const boost::posix_time::time_duration& value,
                             const boost::posix_time::time_duration& reference,
                             bool check_unlimited);

// `format_time_left` followed by " (P%)", where P is the value's whole seconds as a percentage
// of the reference's, truncated, computed in 64 bits and capped at 100 (0 when the reference
// has no whole second; negative values keep their sign).
std::string format_time_left_percent(const boost::posix_time::time_duration& value,
                                     const boost::posix_time::time_duration& reference,
                                     bool check_unlimited);