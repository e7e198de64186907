#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/string.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

// The time and text helpers of client/proxy/time_text.h for the toolkit's own types.

// The toolkit month of a boost month number (January 1 ... December 12). Out-of-range values
// give January.
wxDateTime::Month month_to_wxmonth(unsigned short month);

// `split_comma_pieces` as a toolkit array; each piece is shown through `wx_from_bytes`.
wxArrayString split_comma_list(std::string_view text);

// `parse_time_text` of a toolkit string (converted to UTF-8 first).
std::optional<boost::posix_time::time_duration> parse_time_text(const wxString& text, bool week);

// `format_time_string` as a toolkit string.
wxString format_time_text(const boost::posix_time::time_duration& value, bool with_seconds);

// The toolkit's local date-time of the same calendar date and time of day; fractions of a
// second are dropped. Throws std::invalid_argument for a special value.
wxDateTime ptime_to_wxdatetime(const boost::posix_time::ptime& value);

// The boost date-time of a toolkit date-time's local fields (milliseconds dropped). Throws
// std::invalid_argument for an invalid toolkit date-time and std::out_of_range for a year
// outside 1400..9999.
boost::posix_time::ptime wxdatetime_to_ptime(const wxDateTime& value);

// The client's clock: the machine's local date and time, unless a test installed its own. The
// main window's calendar starts on its date and "Today" returns to it.
wxDateTime client_now();

// Makes `clock` the client's clock; an empty function restores the machine's. Used on the GUI
// thread only.
void set_client_clock(std::function<wxDateTime()> clock);
