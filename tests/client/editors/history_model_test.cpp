// The history page's logic without the toolkit: periods, the closing midnight, the sort orders,
// the row texts and the poll's requests.
#include <stdlib.h>

#include <ctime>

#include <gtest/gtest.h>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "client/editors/history_model.h"
#include "client/proxy/core_client.h"
#include "client/proxy/time_text.h"
#include "common/record_io.h"
#include "fake_server.h"

namespace {

namespace greg = boost::gregorian;
namespace pt = boost::posix_time;

// Builds a wall-clock time from its fields, with seconds 0 when not given. No time zone is
// involved.
pt::ptime at(int y, int m, int d, int hh, int mm, int ss = 0) {
    return pt::ptime(greg::date(y, m, d), pt::hours(hh) + pt::minutes(mm) + pt::seconds(ss));
}

// Pins the local time zone to one with daylight saving time for the whole test program.
class PinnedZone : public ::testing::Environment {
  public:
    // Runs once before any test. tzset makes the C library read the new TZ, so code that converts
    // through local time sees the pinned zone.
    void SetUp() override {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
};
// Registering in a namespace-scope initializer makes the environment part of the whole test
// program. Google Test owns and deletes it.
const auto* const zone = ::testing::AddGlobalTestEnvironment(new PinnedZone);

// Each range is half-open, from first up to but not including after_last. Weeks begin on a Monday,
// so a Sunday reference belongs to the week that began six days earlier. A Monday starts its own
// week. A month or year ends at the first day of the next one, and a leap-year February ends at
// the first of March.
TEST(HistoryModel, Periods) {
    const struct {
        greg::date reference;
        int32_t period;
        greg::date first, after_last;
    } cases[] = {
        {greg::date(2026, 12, 13), period_week, greg::date(2026, 12, 7), greg::date(2026, 12, 14)},
        {greg::date(2026, 12, 14), period_week, greg::date(2026, 12, 14), greg::date(2026, 12, 21)},
        {greg::date(2026, 12, 31), period_month, greg::date(2026, 12, 1), greg::date(2027, 1, 1)},
        {greg::date(2026, 12, 31), period_year, greg::date(2026, 1, 1), greg::date(2027, 1, 1)},
        {greg::date(2026, 12, 31), period_day, greg::date(2026, 12, 31), greg::date(2027, 1, 1)},
        {greg::date(2024, 2, 29), period_month, greg::date(2024, 2, 1), greg::date(2024, 3, 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(history_period_range(c.reference, c.period),
                  (history_range{c.first, c.after_last}))
            << c.reference << " period " << c.period;
    }
}

// No date gives no range, and not_a_date_time is refused by set_date. The calendar's last day is
// accepted, but a year period holding it would have to end on a day after it. The range is then
// empty, and refresh must leave the rows empty without sending anything.
TEST(HistoryModel, TheCalendarsLastDayAndNoDateSendNothing) {
    history_view view;
    EXPECT_EQ(view.range(), std::nullopt);
    EXPECT_FALSE(view.set_date(greg::date(greg::not_a_date_time)));
    ASSERT_TRUE(view.set_date(greg::date(9999, 12, 31)));
    view.set_period_and_sort(period_year, sort_start);
    EXPECT_EQ(view.range(), std::nullopt);
    // No proxy is reached: a client that is not connected would record a lost connection.
    smstream unconnected(platform::loopback_address(1));
    // The client is built on a stream that never connected. Any request it tried would mark the
    // connection as lost, which the last check rules out.
    CoreClient client(unconnected);
    view.refresh(client, "Unknown");
    EXPECT_TRUE(view.rows().empty());
    EXPECT_FALSE(client.connection_lost());
}

// A run belongs to the day of its start. Because the day's range is half-open, a run starting
// exactly at the closing midnight goes to the next day. The 23:50 to 00:20 run stays with its
// start day and counts its full 30 minutes in the summary, including the 20 minutes past midnight.
TEST(HistoryModel, ARunStartingAtTheClosingMidnightBelongsToTheNextDay) {
    history log;
    log.add("Late", at(2026, 12, 14, 23, 50), at(2026, 12, 15, 0, 20), 0);
    log.add("Midnight", at(2026, 12, 15, 0, 0, 0), at(2026, 12, 15, 0, 30), 0);
    history_view view;
    view.set_date(greg::date(2026, 12, 14));
    view.build(log, {}, "Unknown");
    ASSERT_EQ(view.rows().size(), 1u);
    EXPECT_EQ(view.rows()[0].game, "Late");
    EXPECT_EQ(view.summary(), pt::minutes(30));

    view.set_date(greg::date(2026, 12, 15));
    history next;
    next.add("Midnight", at(2026, 12, 15, 0, 0, 0), at(2026, 12, 15, 0, 30), 0);
    view.build(next, {}, "Unknown");
    ASSERT_EQ(view.rows().size(), 1u);
    EXPECT_EQ(view.rows()[0].game, "Midnight");
}

// Joins each row's game name and start text, so one comparison checks both the order and which run
// is which.
std::vector<std::string> games_of(const history_view& view) {
    std::vector<std::string> names;
    for (const history_row& row : view.rows()) names.push_back(row.game + "/" + row.start);
    return names;
}

// The duration sort gives 10, 30, 60 and 60 minutes, and the two 60-minute runs keep the server's
// order. The game sort compares bytes, so "Sol" < "Solitaire" < "solitaire", and the two
// "Solitaire" runs keep their server order of 09:00 then 08:00. The end and start sorts put the
// 08:10 end and the 08:00 start first.
TEST(HistoryModel, SortsAreStable) {
    history log;  // in the server's order
    log.add("solitaire", at(2026, 12, 14, 10, 0), at(2026, 12, 14, 11, 0), 0);
    log.add("Solitaire", at(2026, 12, 14, 9, 0), at(2026, 12, 14, 9, 30), 0);
    log.add("Sol", at(2026, 12, 14, 12, 0), at(2026, 12, 14, 13, 0), 0);
    log.add("Solitaire", at(2026, 12, 14, 8, 0), at(2026, 12, 14, 8, 10), 0);
    history_view view;
    view.set_date(greg::date(2026, 12, 14));

    view.set_period_and_sort(period_day, sort_duration);
    view.build(log, {}, "Unknown");
    EXPECT_EQ(games_of(view),
              (std::vector<std::string>{"Solitaire/14.12 08:00:00", "Solitaire/14.12 09:00:00",
                                        "solitaire/14.12 10:00:00", "Sol/14.12 12:00:00"}));

    // Byte order: capitals first, a prefix first; equal names keep the server's order.
    view.set_period_and_sort(period_day, sort_game);
    view.build(log, {}, "Unknown");
    EXPECT_EQ(games_of(view),
              (std::vector<std::string>{"Sol/14.12 12:00:00", "Solitaire/14.12 09:00:00",
                                        "Solitaire/14.12 08:00:00", "solitaire/14.12 10:00:00"}));

    view.set_period_and_sort(period_day, sort_end);
    view.build(log, {}, "Unknown");
    EXPECT_EQ(view.rows().front().end, "14.12 08:10:00");
    view.set_period_and_sort(period_day, sort_start);
    view.build(log, {}, "Unknown");
    EXPECT_EQ(view.rows().front().start, "14.12 08:00:00");
}

// history_sort_order returns indices into entries. Entry 1 names id 7, which the names table
// lacks, and it ranks before entry 0's "Zed", giving the order {1, 0}.
TEST(HistoryModel, GameSortRanksNamesOutsideTheTableFirst) {
    std::vector<history_entry> entries = {
        history_entry(at(2026, 1, 1, 1, 0), at(2026, 1, 1, 2, 0), 0, 0),
        history_entry(at(2026, 1, 1, 1, 0), at(2026, 1, 1, 2, 0), 7, 0),  // no such name id
    };
    history names;
    names.add("Zed", at(2026, 1, 1, 1, 0), at(2026, 1, 1, 2, 0), 0);
    EXPECT_EQ(history_sort_order(entries, names, sort_game), (std::vector<size_t>{1, 0}));
}

// Row times read "dd.mm hh:mm:ss". A 30-hour run shows as "30:00:00", because hours are not
// wrapped at 24. User 0 gets the unknown text although the map has an entry for it, and so does
// user 9, which the map lacks. The summary adds 30 h, 0 and 5 s.
TEST(HistoryModel, RowTextsUsersAndSummary) {
    history log;
    log.add("Chess", at(2026, 12, 14, 0, 0), at(2026, 12, 15, 6, 0), 0);  // user 0
    log.add("Chess", at(2026, 12, 14, 1, 0), at(2026, 12, 14, 1, 0), 1);  // a known user
    log.add("Go", at(2026, 12, 14, 2, 0), at(2026, 12, 14, 2, 0, 5), 9);  // removed since
    user_map users;
    users[0] = user_entry("Default");
    users[1] = user_entry("kid");
    history_view view;
    view.set_date(greg::date(2026, 12, 14));
    view.build(log, users, "Unbekannt");
    ASSERT_EQ(view.rows().size(), 3u);
    EXPECT_EQ(view.rows()[0].start, "14.12 00:00:00");
    EXPECT_EQ(view.rows()[0].end, "15.12 06:00:00");
    EXPECT_EQ(view.rows()[0].duration, "30:00:00");
    EXPECT_EQ(view.rows()[0].user, "Unbekannt");
    EXPECT_EQ(view.rows()[1].user, "kid");
    EXPECT_EQ(view.rows()[2].user, "Unbekannt");
    EXPECT_EQ(view.rows()[2].game, "Go");
    EXPECT_EQ(view.summary(), pt::hours(30) + pt::seconds(5));

    // An empty history clears the rows and brings the summary back to a zero duration.
    view.build(history(), users, "Unknown");
    EXPECT_TRUE(view.rows().empty());
    EXPECT_EQ(view.summary(), pt::time_duration());
}

// The duration column must match format_time_string with its second argument true, on every edge
// here: zero, under and over a minute, 30 and 100000 hours, fractions of a second, a negative
// value and not_a_date_time.
TEST(HistoryModel, DurationTextIsTheClientsTimeText) {
    const pt::time_duration cases[] = {pt::seconds(0),    pt::seconds(59),
                                       pt::minutes(61),   pt::hours(30),
                                       pt::hours(100000), pt::milliseconds(1999),
                                       pt::seconds(-5),   pt::time_duration(pt::not_a_date_time)};
    for (const pt::time_duration& d : cases)
        EXPECT_EQ(history_duration_text(d), format_time_string(d, true)) << d;
}

TEST(HistoryModel, TimesShowAsStoredEvenInADaylightSavingGap) {
    // 02:30 on the last Sunday of March does not exist in Berlin; a trip through time_t would
    // show 03:30. The history holds wall-clock times, so the list shows what was stored.
    EXPECT_EQ(history_time_text(at(2026, 3, 29, 2, 30)), "29.03 02:30:00");
    EXPECT_EQ(history_time_text(at(2026, 10, 25, 2, 30)), "25.10 02:30:00");
    // A time that is not a date shows as an empty cell.
    EXPECT_EQ(history_time_text(pt::ptime(pt::not_a_date_time)), "");
}

// The argument of a property request is two strings in turn: the key, then the value.
std::string property_request(const std::string& key, const std::string& value) {
    return bytes([&](mstream& s) {
        write_string(s, key);
        write_string(s, value);
    });
}

// take_history_update asks for "history updated" with the value "y" in its request. An answer of
// "n" returns false after this one request. An answer of "y" is first reset with "set property" to
// "n", then returns true. refresh then asks for the log of the one day, from its date up to the
// next day, followed by the users. These are the steps the script lists, in this order.
TEST(HistoryModel, PollSendsOneRequestOnNAndSetThenLogOnY) {
    history log;
    log.add("Chess", at(2026, 12, 14, 10, 0), at(2026, 12, 14, 11, 0), 1);
    user_map users;
    users[0] = user_entry("Default");
    users[1] = user_entry("kid");
    // The session's opening steps come first, before the poll's own requests.
    std::vector<Step> script = reload_steps(0, 0, 0, 0);
    script.push_back(
        ok(request("get property") + property_request("history updated", "y"), string_bytes("n")));
    script.push_back(
        ok(request("get property") + property_request("history updated", "y"), string_bytes("y")));
    script.push_back(ok(request("set property") + property_request("history updated", "n")));
    script.push_back(ok(request("get log") + bytes([](mstream& s) {
                            write_date(s, greg::date(2026, 12, 14));
                            write_date(s, greg::date(2026, 12, 15));
                        }),
                        bytes([&](mstream& s) { write_history(s, log); })));
    script.push_back(
        ok(request("get users"), bytes([&](mstream& s) { write_user_map(s, users); })));
    ScriptedSession session(script);
    CoreClient& client = session.start();

    history_view view;
    view.set_date(greg::date(2026, 12, 14));
    EXPECT_FALSE(take_history_update(client));
    ASSERT_TRUE(take_history_update(client));
    view.refresh(client, "Unknown");
    ASSERT_EQ(view.rows().size(), 1u);
    // The user name comes from the "get users" answer, which is how user 1 shows as "kid".
    EXPECT_EQ(view.rows()[0].user, "kid");
    EXPECT_EQ(session.finish(), "");
}

}  // namespace
