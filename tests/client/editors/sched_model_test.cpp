// The day schedule behind the schedule page, against the real server: what each edit sends,
// what it leaves alone, and the stale copy that must never overwrite other users' intervals.

#include <gtest/gtest.h>

#include "client/editors/sched_model.h"
#include "common/protocol.h"
#include "editor_server.h"

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::time_duration;
using result = DaySchedule::edit_result;

time_duration hm(int h, int m = 0) {
    return hours(h) + minutes(m);
}

std::string show(const std::vector<time_interval>& list) {
    std::string out;
    for (const time_interval& i : list)
        out += std::to_string(i.user) + ":" + std::to_string(i.start.total_seconds() / 60) + "-" +
               std::to_string(i.end.total_seconds() / 60) + "'" + i.text + "' ";
    return out;
}

const std::vector<std::string> kStore = {"get rule 20", "set rule 20", "get rule 20"};

using DayScheduleServer = EditorServer;

TEST_F(DayScheduleServer, EachEditFetchesStoresAndReloads) {
    log_in();
    DaySchedule day(*core);
    day.set_day(1);  // Tuesday: rule 20, offsets from 24:00
    day.set_editable(true);
    ASSERT_TRUE(day.reload());
    EXPECT_EQ(request_names(sent()), std::vector<std::string>{"get rule 20"});
    ASSERT_EQ(day.rows().size(), 1u) << show(day.intervals());

    EXPECT_EQ(day.add_forbidden(hm(9), hm(17)), result::stored);
    std::vector<SentRequest> requests = sent();
    EXPECT_EQ(request_names(requests), kStore);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(show(requests[1].record->intervals),
              show({time_interval(hm(24), hm(33), "", 0), time_interval(hm(41), hm(48), "", 0)}));
    EXPECT_EQ(show(day.rows()),
              show({time_interval(hm(0), hm(9), "", 0), time_interval(hm(17), hm(24), "", 0)}));

    int questions = 0;
    const combine_question no = [&] {
        ++questions;
        return false;
    };
    EXPECT_EQ(day.add_allowed(hm(10), hm(11), no), result::stored);
    EXPECT_EQ(request_names(sent()), kStore);
    EXPECT_EQ(questions, 0);

    // A declined question, an empty or reversed interval, a read-only schedule: nothing sent.
    EXPECT_EQ(day.add_allowed(hm(11), hm(12), no), result::declined);
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(day.add_allowed(hm(12), hm(9), no), result::invalid);
    EXPECT_EQ(day.add_forbidden(hm(10), hm(10)), result::invalid);
    day.set_editable(false);
    EXPECT_EQ(day.remove_selected(), result::read_only);
    EXPECT_EQ(day.reset("Full day"), result::read_only);
    day.set_editable(true);
    EXPECT_TRUE(sent().empty());

    // Changing only the comment of the selected interval keeps its times.
    const std::optional<time_interval> selected = day.select_row(1);
    ASSERT_TRUE(selected);
    EXPECT_EQ(show({*selected}), show({time_interval(hm(10), hm(11), "", 0)}));
    EXPECT_EQ(day.save_selected(time_interval(hm(10), hm(11), "homework", 0), no), result::stored);
    EXPECT_EQ(request_names(sent()), kStore);
    EXPECT_EQ(day.rows()[1].text, "homework");

    day.select_row(1);
    EXPECT_EQ(day.remove_selected(), result::stored);
    EXPECT_EQ(request_names(sent()), kStore);
    EXPECT_EQ(day.rows().size(), 2u);

    // Remove with nothing selected changes nothing and sends nothing.
    day.select_row(7);
    EXPECT_EQ(day.selected_position(), day.intervals().size());
    EXPECT_FALSE(day.selected());
    EXPECT_EQ(day.remove_selected(), result::no_selection);
    EXPECT_TRUE(sent().empty());

    EXPECT_EQ(day.reset("Full day"), result::stored);
    EXPECT_EQ(request_names(sent()), kStore);
    EXPECT_EQ(show(day.rows()), show({time_interval(hm(0), hm(24), "Full day", 0)}));
}

// An edit that the server refuses says why, and the rows are the server's again.
TEST_F(DayScheduleServer, RefusedEditSaysWhy) {
    DaySchedule day(*core);  // not logged in: the server refuses the new rule
    day.set_day(1);
    day.set_editable(true);
    ASSERT_TRUE(day.reload());
    const std::string before = show(day.rows());
    EXPECT_EQ(day.add_forbidden(hm(9), hm(17)), result::refused);
    EXPECT_EQ(day.failure().cause, change_failure::not_logged_in);
    EXPECT_EQ(day.failure().message,
              "The server did not save the schedule of this day.\nThe administrator is not logged "
              "in: log in and try again.");
    EXPECT_EQ(show(day.rows()), before);
    // The selection is that of the server's list again: its first row.
    ASSERT_TRUE(day.selected());
    EXPECT_EQ(show({*day.selected()}), show({day.rows().front()}));
}

// The selection is always one of the rows or none: after an edit that takes the selected
// interval away, Save and Remove can never bring it back.
TEST_F(DayScheduleServer, SelectionNeverOutlivesItsInterval) {
    log_in();
    DaySchedule day(*core);
    day.set_day(2);  // Wednesday: rule 21, allowed 00:00 to 24:00
    day.set_editable(true);
    ASSERT_TRUE(day.reload());
    ASSERT_EQ(show(day.rows()), show({time_interval(hm(0), hm(24), "", 0)}));
    EXPECT_EQ(show({*day.selected()}), show({time_interval(hm(0), hm(24), "", 0)}));
    const std::vector<std::string> store = {"get rule 21", "set rule 21", "get rule 21"};

    // The selected evening is cut away while the morning stays: the morning is selected.
    ASSERT_EQ(day.add_forbidden(hm(9), hm(17)), result::stored);
    day.select_row(1);
    ASSERT_EQ(show({*day.selected()}), show({time_interval(hm(17), hm(24), "", 0)}));
    sent();
    EXPECT_EQ(day.add_forbidden(hm(12), hm(24)), result::stored);
    EXPECT_EQ(request_names(sent()), store);
    EXPECT_EQ(show({*day.selected()}), show({time_interval(hm(0), hm(9), "", 0)}));

    // An allowed interval that swallows the selected one: the merged interval is selected.
    EXPECT_EQ(day.add_allowed(hm(0), hm(10), [] { return true; }), result::stored);
    EXPECT_EQ(request_names(sent()), store);
    EXPECT_EQ(show({*day.selected()}), show({time_interval(hm(0), hm(10), "", 0)}));

    // The whole day forbidden: no rows, nothing selected, and neither Save nor Remove sends
    // anything; above all, Save does not bring back the interval the edit box showed.
    EXPECT_EQ(day.add_forbidden(hm(0), hm(24)), result::stored);
    EXPECT_EQ(request_names(sent()), store);
    EXPECT_TRUE(day.rows().empty());
    EXPECT_FALSE(day.selected());
    EXPECT_FALSE(day.select_row(0));
    const combine_question yes = [] { return true; };
    EXPECT_EQ(day.save_selected(time_interval(hm(0), hm(10), "", 0), yes), result::no_selection);
    EXPECT_EQ(day.remove_selected(), result::no_selection);
    EXPECT_TRUE(sent().empty());
    CoreClient& other = other_client();
    ASSERT_TRUE(other.get_rule(fixed_rule::of_day(2), true));
    EXPECT_TRUE(intervals_of_user(other.find_rule(fixed_rule::of_day(2))->intervals, 0).empty());

    // Another day or user drops the selection until the reload selects again.
    ASSERT_EQ(day.reset("Full day"), result::stored);
    ASSERT_TRUE(day.selected());
    day.set_user(0);
    EXPECT_FALSE(day.selected());
    EXPECT_EQ(day.save_selected(time_interval(hm(1), hm(2), "", 0), yes), result::no_selection);
    ASSERT_TRUE(day.reload());
    ASSERT_TRUE(day.selected());
    day.set_day(3);
    EXPECT_FALSE(day.selected());
    EXPECT_TRUE(day.rows().empty());
    sent();
    EXPECT_EQ(day.remove_selected(), result::no_selection);
    EXPECT_TRUE(sent().empty());
    ASSERT_TRUE(day.reload());
    EXPECT_EQ(show({*day.selected()}), show({time_interval(hm(0), hm(24), "", 0)}));
}

TEST_F(DayScheduleServer, RowsShowOneUsersIntervalsWithinTheDay) {
    log_in();
    rule tuesday = *core->find_rule(fixed_rule::of_day(1));
    tuesday.intervals = {time_interval(hm(24), hm(48), "Full day", 0),
                         time_interval(hm(33), hm(36), "", 3)};
    ASSERT_TRUE(core->set_rule(fixed_rule::of_day(1), tuesday));

    DaySchedule day(*core);
    day.set_day(1);
    day.set_user(3);
    ASSERT_TRUE(day.reload());
    EXPECT_EQ(show(day.rows()), show({time_interval(hm(9), hm(12), "", 3)}));
    EXPECT_EQ(day.position_of_row(0), 1u);
    EXPECT_EQ(day.selected_position(), 1u);

    day.set_editable(true);
    EXPECT_EQ(day.remove_selected(), result::stored);
    EXPECT_TRUE(day.rows().empty());
    EXPECT_EQ(show(day.intervals()), show({time_interval(hm(24), hm(48), "Full day", 0)}));
}

TEST_F(DayScheduleServer, StaleCopyNeverOverwritesANewUsersIntervals) {
    log_in();
    DaySchedule day(*core);
    day.set_day(0);
    day.set_editable(true);
    ASSERT_TRUE(day.reload());
    const size_t user0_rows = day.rows().size();
    ASSERT_GT(user0_rows, 0u);

    // Another client adds a user: the server gives it copies of user 0's intervals.
    CoreClient* other = &other_client();
    ASSERT_TRUE(other->set_users({{0, user_entry("")}, {1, user_entry("kid")}}));
    const auto kid_intervals = [&] {
        EXPECT_TRUE(other->get_rule(fixed_rule::monday, true));
        return intervals_of_user(other->find_rule(fixed_rule::monday)->intervals, 1);
    };
    const interval_list copied = kid_intervals();
    ASSERT_EQ(copied.size(), user0_rows);

    // The grid still holds its old copy, without the kid; a remove of nothing stores nothing.
    day.select_row(99);
    EXPECT_EQ(day.remove_selected(), result::no_selection);
    EXPECT_EQ(show(kid_intervals()), show(copied));

    // A real edit of user 0 changes only user 0's intervals on the server.
    EXPECT_EQ(day.add_forbidden(hm(12), hm(13)), result::stored);
    EXPECT_EQ(show(kid_intervals()), show(copied));
    EXPECT_EQ(day.rows().size(), user0_rows + 1);

    // And the kid's reset leaves user 0's day alone.
    day.set_user(1);
    ASSERT_TRUE(day.reload());
    EXPECT_EQ(day.reset("Full day"), result::stored);
    EXPECT_EQ(show(kid_intervals()), show({time_interval(hm(0), hm(24), "Full day", 1)}));
    EXPECT_EQ(intervals_of_user(other->find_rule(fixed_rule::monday)->intervals, 0).size(),
              user0_rows + 1);
}

}  // namespace
