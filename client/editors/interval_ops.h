#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/time_interval.h"

// The edits of one weekday's interval list: add an allowed interval (merging what it overlaps,
// after asking), cut a forbidden one out, remove or replace one interval, reset a user's day.
//
// A day's list holds the intervals of every user. Each operation touches only the intervals of
// one user (the user of the interval passed in, or the user named) and leaves every other
// user's intervals exactly as they were, in content and in order. Within one user the list is
// kept in ascending order of start without overlaps; the operations assume that order of each
// user's intervals on entry but nothing else, so lists from the server that break it (mixed
// users, start >= end, huge offsets) never make them read out of bounds.

using interval_list = std::vector<time_interval>;

/// The question put before overlapping intervals are combined; true means combine. The window
/// asks the user; tests answer directly.
using combine_question = std::function<bool()>;

/// Adds `n` to its user's intervals. When it touches some of them (an interval ending where `n`
/// starts touches it, one starting where `n` ends does not), `ask` decides whether they are
/// combined into one interval with n's comment; false when declined, the list then untouched.
bool add_interval_merging(interval_list& list, const time_interval& n, const combine_question& ask);

/// Removes the span of `c` from its user's intervals, splitting an interval that contains it.
/// Remainders keep their interval's comment. Always true.
bool cut_intervals(interval_list& list, const time_interval& c);

/// Removes the interval at `position` of the whole list; a position outside it removes nothing.
/// Always true.
bool remove_interval(interval_list& list, std::ptrdiff_t position);

/// Removes the interval at `position`, then adds `n` with `add_interval_merging`. Returns that
/// result; when declined the list has still lost the interval at `position`, so callers that
/// must keep it work on a copy.
bool replace_interval(interval_list& list, std::ptrdiff_t position, const time_interval& n,
                      const combine_question& ask);

/// Replaces `user`'s intervals by one interval covering day `day` (0 Monday ... 6 Sunday, as
/// offsets from Monday 00:00) with the comment `comment`. Other users keep theirs. Always true.
bool full_day_interval(interval_list& list, int day, int32_t user, const std::string& comment);

/// `target` with `user`'s intervals replaced by those of `source`, merged by start as the
/// operations merge: the way a fresh copy of a rule takes one user's edited intervals.
interval_list with_user_intervals(const interval_list& target, const interval_list& source,
                                  int32_t user);

/// The intervals of `user` in list order.
interval_list intervals_of_user(const interval_list& list, int32_t user);
