#include "client/editors/sched_model.h"

#include "client/proxy/time_text.h"
#include "client/proxy/translate.h"
#include "common/protocol.h"

using boost::posix_time::time_duration;

DaySchedule::DaySchedule(CoreClient& core) : core_(core), rule_(std::string(), period_kind::day) {
    rule_.intervals.clear();
}

void DaySchedule::set_day(int day) {
    const int next = (day >= 0 && day <= 6) ? day : 0;
    if (next != day_) rule_.intervals.clear();
    day_ = next;
    clear_selection();
}

void DaySchedule::set_user(int32_t user) {
    user_ = user;
    clear_selection();
}

int32_t DaySchedule::rule_id() const {
    return fixed_rule::of_day(day_);
}

time_duration DaySchedule::day_offset() const {
    return weekday_offset(day_);
}

bool DaySchedule::reload() {
    core_.get_rule(rule_id(), true);
    // A rule the server did not give leaves the shown day as it was.
    const rule* fresh = core_.find_rule(rule_id());
    if (!fresh) return false;
    rule_ = *fresh;
    select_row(0);
    return true;
}

std::vector<time_interval> DaySchedule::rows() const {
    std::vector<time_interval> out;
    for (const time_interval& i : rule_.intervals) {
        if (i.user != user_) continue;
        out.emplace_back(i.start - day_offset(), i.end - day_offset(), i.text, i.user);
    }
    return out;
}

size_t DaySchedule::position_of_row(int row) const {
    const interval_list& list = rule_.intervals;
    if (row < 0) return list.size();
    int seen = 0;
    for (size_t p = 0; p < list.size(); ++p) {
        if (list[p].user != user_) continue;
        if (seen++ == row) return p;
    }
    return list.size();
}

std::optional<time_interval> DaySchedule::select_row(int row) {
    selected_ = position_of_row(row);
    return selected();
}

std::optional<time_interval> DaySchedule::selected() const {
    // Each change of the list, the day or the user selects again, so the position names one of
    // the user's rows or none; the user is checked all the same.
    if (selected_ >= rule_.intervals.size() || rule_.intervals[selected_].user != user_)
        return std::nullopt;
    time_interval copy = rule_.intervals[selected_];
    copy.start -= day_offset();
    copy.end -= day_offset();
    return copy;
}

DaySchedule::edit_result DaySchedule::add_allowed(time_duration begin, time_duration end,
                                                  const combine_question& ask) {
    if (!editable_) return edit_result::read_only;
    if (!(begin < end)) return edit_result::invalid;
    interval_list copy = rule_.intervals;
    const time_interval n(begin + day_offset(), end + day_offset(), std::string(), user_);
    if (!add_interval_merging(copy, n, ask)) return edit_result::declined;
    return commit(copy);
}

DaySchedule::edit_result DaySchedule::add_forbidden(time_duration begin, time_duration end) {
    if (!editable_) return edit_result::read_only;
    if (!(begin < end)) return edit_result::invalid;
    interval_list copy = rule_.intervals;
    cut_intervals(copy, time_interval(begin + day_offset(), end + day_offset(), {}, user_));
    return commit(copy);
}

DaySchedule::edit_result DaySchedule::remove_selected() {
    if (!editable_) return edit_result::read_only;
    if (!selected()) return edit_result::no_selection;
    interval_list copy = rule_.intervals;
    remove_interval(copy, static_cast<std::ptrdiff_t>(selected_));
    return commit(copy);
}

DaySchedule::edit_result DaySchedule::save_selected(const time_interval& n,
                                                    const combine_question& ask) {
    if (!editable_) return edit_result::read_only;
    // Without a selected interval a Save would add the edit box's interval to the list.
    if (!selected()) return edit_result::no_selection;
    if (!(n.start < n.end)) return edit_result::invalid;
    // The selected interval is one of the shown user's, so its replacement is too.
    const time_interval placed(n.start + day_offset(), n.end + day_offset(), n.text, user_);
    interval_list copy = rule_.intervals;
    if (!replace_interval(copy, static_cast<std::ptrdiff_t>(selected_), placed, ask))
        return edit_result::declined;
    return commit(copy);
}

DaySchedule::edit_result DaySchedule::reset(const std::string& comment) {
    if (!editable_) return edit_result::read_only;
    interval_list copy = rule_.intervals;
    full_day_interval(copy, day_, user_, comment);
    return commit(copy);
}

DaySchedule::edit_result DaySchedule::commit(const interval_list& edited) {
    if (intervals_of_user(edited, user_) == intervals_of_user(rule_.intervals, user_)) {
        reload();
        return edit_result::unchanged;
    }
    edit_result result = edit_result::refused;
    // The rule as the server holds it now, with its limits, used times, links and modes and
    // the other users' intervals; only this user's intervals change.
    if (core_.get_rule(rule_id(), true)) {
        if (const rule* fresh = core_.find_rule(rule_id())) {
            rule update = *fresh;
            update.intervals = with_user_intervals(fresh->intervals, edited, user_);
            if (core_.set_rule(rule_id(), update)) result = edit_result::stored;
        }
    }
    // The cause is that of the call that failed: the reload below makes calls of its own.
    if (result == edit_result::refused) {
        failure_ = failed_for(failure_of_last_call(core_),
                              translate("The server did not save the schedule of this day."));
    }
    reload();
    return result;
}
