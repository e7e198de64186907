/*
 * Implements the weekday interval edits with one pattern: split the list into one user's intervals
 * and everyone else's, each keeping its order, edit only the user's part, then merge the two back
 * by start. Because merge always takes from the head of one part or the other, the other users'
 * intervals come back in their original relative order.
 */
#include "client/editors/interval_ops.h"

#include <algorithm>

#include "client/proxy/time_text.h"

namespace {

struct split_lists {
    interval_list user;
    interval_list others;
};

split_lists split(const interval_list& list, int32_t user) {
    split_lists parts;
    for (const time_interval& i : list) (i.user == user ? parts.user : parts.others).push_back(i);
    return parts;
}

// Rebuilds a list from one user's intervals and the others', each in its own order: the smaller
// start first, among equal starts the shorter, and on a full tie the other user's interval.
interval_list merge(const interval_list& user, const interval_list& others) {
    interval_list out;
    out.reserve(user.size() + others.size());
    size_t u = 0, o = 0;
    while (u < user.size() && o < others.size()) {
        const time_interval& a = user[u];
        const time_interval& b = others[o];
        if (a.start < b.start || (a.start == b.start && a.end < b.end))
            out.push_back(user[u++]);
        else
            out.push_back(others[o++]);
    }
    out.insert(out.end(), user.begin() + static_cast<std::ptrdiff_t>(u), user.end());
    out.insert(out.end(), others.begin() + static_cast<std::ptrdiff_t>(o), others.end());
    return out;
}

}  // namespace

bool add_interval_merging(interval_list& list, const time_interval& n,
                          const combine_question& ask) {
    split_lists parts = split(list, n.user);
    interval_list& u = parts.user;
    const size_t size = u.size();
    size_t first = size;
    size_t last = size;
    bool collecting = false;
    // Finds the run [first, last) of the user's intervals that n touches. First is the first
    // interval ending at or after n.start. The run stops before an interval starting at or after
    // n.end, after one ending at or after n.end, or at the list end. Example: with 1-3, 5-7, 9-11
    // and n 4-6, index 0 is skipped, first is 1, and 5-7 ends after 6, so last is 2. With n 4-4.5,
    // 5-7 starts after n ends, so last equals first.
    for (size_t i = 0; i < size; ++i) {
        if (!collecting) {
            if (u[i].end < n.start) continue;
            first = i;
            collecting = true;
        }
        if (u[i].start >= n.end) {
            last = i;
            break;
        }
        if (u[i].end >= n.end) {
            last = i + 1;
            break;
        }
    }
    // An empty run means nothing overlaps; inserting at first keeps the user's order, and first
    // equals size when every interval ends before n.start, which appends.
    if (last <= first) {
        u.insert(u.begin() + static_cast<std::ptrdiff_t>(std::min(first, size)), n);
    } else {
        // Returning here leaves the list as passed, since it is only reassigned at the end.
        if (!ask || !ask()) return false;
        time_interval m = n;
        // The combined interval keeps n's comment and user but spans from the run's earliest start
        // to its latest end, for example 4-7 in the case above.
        m.start = std::min(u[first].start, n.start);
        m.end = std::max(u[last - 1].end, n.end);
        u.erase(u.begin() + static_cast<std::ptrdiff_t>(first),
                u.begin() + static_cast<std::ptrdiff_t>(last));
        u.insert(u.begin() + static_cast<std::ptrdiff_t>(first), m);
    }
    list = merge(u, parts.others);
    return true;
}

bool cut_intervals(interval_list& list, const time_interval& c) {
    // An empty or reversed cut covers no time.
    if (!(c.start < c.end)) return true;
    split_lists parts = split(list, c.user);
    interval_list kept;
    for (const time_interval& i : parts.user) {
        // An interval that only meets the cut at an endpoint is kept whole.
        if (c.start >= i.end || i.start >= c.end) {
            kept.push_back(i);
            continue;
        }
        // Each remainder is made only where it keeps a start strictly before its end.
        if (i.start < c.start) kept.emplace_back(i.start, c.start, i.text, i.user);
        // Example: cutting 9-10 from 8-12 leaves 8-9 then 10-12, the left piece first, so the
        // user's order holds.
        if (c.end < i.end) kept.emplace_back(c.end, i.end, i.text, i.user);
    }
    list = merge(kept, parts.others);
    return true;
}

bool remove_interval(interval_list& list, std::ptrdiff_t position) {
    // The position counts every user's intervals, not one user's; a negative or too large position
    // leaves the list alone.
    if (position >= 0 && static_cast<size_t>(position) < list.size())
        list.erase(list.begin() + position);
    return true;
}

bool replace_interval(interval_list& list, std::ptrdiff_t position, const time_interval& n,
                      const combine_question& ask) {
    // The removal and the add run on a copy, which is moved into the list whether or not the add
    // was accepted.
    interval_list work = list;
    remove_interval(work, position);
    const bool added = add_interval_merging(work, n, ask);
    list = std::move(work);
    return added;
}

bool full_day_interval(interval_list& list, int day, int32_t user, const std::string& comment) {
    // The interval spans from the day's offset to 24 hours later, and every earlier interval of
    // the user is dropped rather than merged.
    const time_interval whole(weekday_offset(day),
                              weekday_offset(day) + boost::posix_time::hours(24), comment, user);
    list = merge({whole}, split(list, user).others);
    return true;
}

interval_list with_user_intervals(const interval_list& target, const interval_list& source,
                                  int32_t user) {
    // The source's intervals of other users are ignored; for them only the target's intervals are
    // kept.
    return merge(intervals_of_user(source, user), split(target, user).others);
}

interval_list intervals_of_user(const interval_list& list, int32_t user) {
    return split(list, user).user;
}
