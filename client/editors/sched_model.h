#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/editors/interval_ops.h"
#include "client/proxy/change_failure.h"
#include "client/proxy/core_client.h"
#include "common/rule.h"

// The schedule of one user on one weekday, behind the schedule page's list: the working copy of
// the day's rule, the rows it shows, the selected interval, and the edits, each of which runs on
// a copy of the list and is stored only when it changed the user's intervals.
//
// The selected interval is one of the rows or none: a reload (and so every edit) selects the
// first row, or nothing when the list is empty; another day or user selects nothing until the
// next reload. Save and Remove act only on a selected row, so what an edit removed can never come
// back through an edit box that still shows it.
//
// A store never sends the working copy back whole: it fetches the day rule afresh and replaces
// only the edited user's intervals in it, so intervals that the server gave other users since
// the last reload (a user added in between gets copies of user 0's) are never overwritten.
//
// Times in rows and in the edit calls are offsets within the day; the rule holds offsets from
// Monday 00:00. Used on the client's one thread.
class DaySchedule {
  public:
    /// What an edit came to.
    enum class edit_result {
        stored,        // the server took the changed list
        unchanged,     // the edit left the user's intervals as they were: nothing was sent
        declined,      // the combine question was answered No: nothing changed
        invalid,       // the interval does not start before it ends: nothing sent
        read_only,     // the schedule is not editable: nothing sent
        no_selection,  // Save or Remove with no interval selected: nothing sent
        refused,       // the day rule could not be fetched, or the server refused the new one
    };

    /// Day 0 (Monday), user 0, not editable, nothing loaded. `core` must outlive the model.
    explicit DaySchedule(CoreClient& core);

    /// The day index 0 (Monday) ... 6 (Sunday); any other value gives 0. Does not reload: another
    /// day empties the working copy (its intervals are not this day's) until the next reload.
    /// Either way nothing is selected until then.
    void set_day(int day);
    int day() const { return day_; }
    /// The user whose intervals the rows show. Does not reload; nothing is selected until then.
    void set_user(int32_t user);
    int32_t user() const { return user_; }
    /// Whether edits may be made (the administrator is logged in).
    void set_editable(bool editable) { editable_ = editable; }
    bool editable() const { return editable_; }

    /// Fetches the day rule afresh into the working copy and selects the first row (nothing when
    /// the user has no interval that day). False when the server gave no such rule; the working
    /// copy and the selection then stay as they were.
    bool reload();

    /// The working copy's whole list (every user's intervals, offsets from Monday).
    const interval_list& intervals() const { return rule_.intervals; }
    /// One entry per interval of the user, in list order, as offsets within the day.
    std::vector<time_interval> rows() const;
    /// The position in the whole list of row `row`, or the list's size when there is no such row.
    size_t position_of_row(int row) const;
    /// Makes row `row` the selected interval and returns a copy of it with offsets within the
    /// day, or nothing (the selection then stands for no interval) when there is no such row.
    std::optional<time_interval> select_row(int row);
    /// The selected interval with offsets within the day, or nothing.
    std::optional<time_interval> selected() const;
    /// The selected interval's position in the whole list (the list's size for none).
    size_t selected_position() const { return selected_; }

    /// The edits. Each needs the schedule editable and reloads after a store; Remove and Save
    /// need a selected interval too.
    edit_result add_allowed(boost::posix_time::time_duration begin,
                            boost::posix_time::time_duration end, const combine_question& ask);
    edit_result add_forbidden(boost::posix_time::time_duration begin,
                              boost::posix_time::time_duration end);
    edit_result remove_selected();
    /// Replaces the selected interval by `n` (offsets within the day; its comment is kept, its
    /// user is the schedule's user).
    edit_result save_selected(const time_interval& n, const combine_question& ask);
    /// The user's whole day as one interval named `comment`; other users keep theirs.
    edit_result reset(const std::string& comment);
    /// Why the last edit that came to `refused` was not stored, and the words for it.
    const failed_change& failure() const { return failure_; }

  private:
    int32_t rule_id() const;
    void clear_selection() { selected_ = rule_.intervals.size(); }
    boost::posix_time::time_duration day_offset() const;
    // Stores `edited` when it changed the user's intervals, then reloads.
    edit_result commit(const interval_list& edited);

    CoreClient& core_;
    rule rule_;
    bool editable_ = false;
    int day_ = 0;
    int32_t user_ = 0;
    size_t selected_ = 0;
    failed_change failure_{change_failure::not_stored, {}};
};
