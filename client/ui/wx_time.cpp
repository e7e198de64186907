/*
 * Bridges the toolkit's dates and times to Boost posix_time values and to the proxy's time-text
 * helpers, converting strings through text_conv. client_now reads a replaceable clock, empty by
 * default, so that tests can fix the time.
 */
#include "client/ui/wx_time.h"

#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "client/proxy/time_text.h"
#include "client/ui/text_conv.h"

namespace pt = boost::posix_time;

namespace {

// A function-local static is built on first use, so it exists before any other static can call
// set_client_clock.
std::function<wxDateTime()>& installed_clock() {
    static std::function<wxDateTime()> clock;
    return clock;
}

}  // namespace

wxDateTime client_now() {
    return installed_clock() ? installed_clock()() : wxDateTime::Now();
}

void set_client_clock(std::function<wxDateTime()> clock) {
    installed_clock() = std::move(clock);
}

wxDateTime::Month month_to_wxmonth(unsigned short month) {
    // Boost months run from 1 to 12, and wxDateTime::Month starts at Jan = 0, so 3 becomes Mar. A
    // value of 1, or any value out of range, falls to January.
    if (month >= 2 && month <= 12) return static_cast<wxDateTime::Month>(month - 1);
    return wxDateTime::Jan;
}

wxArrayString split_comma_list(std::string_view text) {
    wxArrayString result;
    for (const std::string& piece : split_comma_pieces(text)) result.Add(wx_from_bytes(piece));
    return result;
}

std::optional<pt::time_duration> parse_time_text(const wxString& text, bool week) {
    const std::string utf8 = bytes_from_wx(text);
    return parse_time_text(std::string_view(utf8), week);
}

wxString format_time_text(const pt::time_duration& value, bool with_seconds) {
    return wx_from_bytes(format_time_string(value, with_seconds));
}

wxDateTime ptime_to_wxdatetime(const pt::ptime& value) {
    // Special values such as not-a-date-time and the infinities have no date or time of day to
    // copy.
    if (value.is_special()) throw std::invalid_argument("date-time has no calendar value");
    const boost::gregorian::date day = value.date();
    const pt::time_duration time = value.time_of_day();
    wxDateTime result;
    // Set takes day, month and year, then hour, minute, second and millisecond. Only whole seconds
    // are passed, so fractions of a second are dropped.
    result.Set(static_cast<wxDateTime::wxDateTime_t>(day.day().as_number()),
               month_to_wxmonth(day.month().as_number()), static_cast<int>(day.year()),
               static_cast<wxDateTime::wxDateTime_t>(time.hours()),
               static_cast<wxDateTime::wxDateTime_t>(time.minutes()),
               static_cast<wxDateTime::wxDateTime_t>(time.seconds()), 0);
    return result;
}

pt::ptime wxdatetime_to_ptime(const wxDateTime& value) {
    if (!value.IsValid()) throw std::invalid_argument("invalid toolkit date-time");
    // The fields are read in local time, matching the local time that Set builds in
    // ptime_to_wxdatetime.
    const wxDateTime::Tm tm = value.GetTm(wxDateTime::Local);
    // Years outside 1400 to 9999 are refused before a Boost date is built from them.
    if (tm.year < 1400 || tm.year > 9999)
        throw std::out_of_range("year outside the calendar's range 1400..9999");
    const boost::gregorian::date first(static_cast<unsigned short>(tm.year), 1, 1);
    // The day is rebuilt as 1 January plus the day of the year less one, so day 32 gives 1
    // February.
    const boost::gregorian::date day = first + boost::gregorian::days(value.GetDayOfYear() - 1);
    return pt::ptime(day, pt::hours(tm.hour) + pt::minutes(tm.min) + pt::seconds(tm.sec));
}
