#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/history.h"
#include "common/program.h"

class CoreClient;

// The history page's logic without the toolkit: the period around the calendar date, the sort
// orders, the row texts and the poll of the server's "history updated" flag.

/// The entries of the "For:" choice, in order.
enum history_period : int32_t {
    period_day = 0,
    period_week = 1,
    period_month = 2,
    period_year = 3
};
/// The entries of the "Sort by:" choice, in order.
enum history_sort : int32_t { sort_start = 0, sort_end = 1, sort_duration = 2, sort_game = 3 };

/// A period: its first day and the day after its last.
struct history_range {
    boost::gregorian::date first;
    boost::gregorian::date after_last;
    bool operator==(const history_range&) const = default;
};

/// The period of `period` around `reference`: the day; the week from the Monday on or before
/// it; the month; the year. An unknown period value is read as the day. Throws
/// std::out_of_range when the period would leave the calendar's range.
history_range history_period_range(boost::gregorian::date reference, int32_t period);

/// Ascending orders by start, by end and by duration (end minus start).
bool history_less_by_start(const history_entry& a, const history_entry& b);
bool history_less_by_end(const history_entry& a, const history_entry& b);
bool history_less_by_duration(const history_entry& a, const history_entry& b);

/// The positions of `entries` in the order of `sort_key` (an unknown key sorts by start),
/// stable: entries that compare equal keep their order. By game, the names of `names` (the
/// history the entries came from) are compared byte by byte as std::string does; every name is
/// ranked once beforehand, so a comparison looks nothing up.
std::vector<size_t> history_sort_order(const std::vector<history_entry>& entries,
                                       const history& names, int32_t sort_key);

/// A date-time as the list shows it, "%d.%m %X" (day.month and the locale's time of day) of its
/// own wall-clock fields; the empty text for a special value. The history stores local
/// wall-clock times, so no time zone is applied: a time in a daylight-saving gap shows as
/// stored, not shifted by an hour.
std::string history_time_text(const boost::posix_time::ptime& value);

/// A run's duration as the list shows it: format_time_string with seconds ("%02d:%02d:%02d",
/// hours not reduced modulo 24).
std::string history_duration_text(const boost::posix_time::time_duration& value);

/// One row's texts, as UTF-8 ready for display.
struct history_row {
    std::string start;
    std::string end;
    std::string duration;
    std::string user;
    std::string game;
};

/// The history list's model: the reference date, period and sort key, and the rows of the last
/// fill with their total duration.
class history_view {
  public:
    /// Sets the reference date; a date outside the calendar's range (or not a date) keeps the
    /// previous one and returns false. Does not refill.
    bool set_date(boost::gregorian::date reference);
    /// Stores the period and the sort key. Does not refill.
    void set_period_and_sort(int32_t period, int32_t sort_key);

    /// The period of the reference date, or nothing before the first date.
    std::optional<history_range> range() const;

    /// Fetches the period's runs ("get log") and the user table and rebuilds the rows. Without a
    /// date (or with a period outside the calendar) the rows are emptied and nothing is sent.
    void refresh(CoreClient& client, const std::string& unknown_user);

    /// Rebuilds the rows from a reply: drops runs that started exactly at the closing midnight
    /// (they belong to the next period), sorts stably by the sort key and writes the texts.
    /// Users with id 0 or missing from `users` show `unknown_user`.
    void build(const history& log, const user_map& users, const std::string& unknown_user);

    const std::vector<history_row>& rows() const { return rows_; }
    /// The sum of the durations of the rows.
    boost::posix_time::time_duration summary() const { return summary_; }
    int32_t period() const { return period_; }
    int32_t sort_key() const { return sort_key_; }

  private:
    boost::gregorian::date date_{boost::gregorian::not_a_date_time};
    int32_t period_ = period_day;
    int32_t sort_key_ = sort_start;
    std::vector<history_row> rows_;
    boost::posix_time::time_duration summary_;
};

/// The poll of the history page: asks the server's "history updated" flag (a request every
/// time; a missing flag is stored as "y"); when it is exactly "y", sets it to "n" and returns
/// true, meaning that the page should refresh.
bool take_history_update(CoreClient& client);
