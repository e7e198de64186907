// The interval edits: the documented cases as one table, and seeded random lists checked against
// what the edits mean (union, difference, other users untouched).

#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "client/editors/interval_ops.h"

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::time_duration;

// "09:30" as an offset.
time_duration at(const char* hhmm) {
    // Reads the hours from characters 0–1 and the minutes from 3–4 without any checks, so "24:00"
    // yields a 24-hour offset for the end of the day.
    const std::string s(hhmm);
    return hours(std::stoi(s.substr(0, 2))) + minutes(std::stoi(s.substr(3, 2)));
}

// Argument order is user, start, end, with the comment text last, which the table's calls rely on.
time_interval iv(int32_t user, const char* start, const char* end, std::string text = "") {
    return time_interval(at(start), at(end), std::move(text), user);
}

// One text holding every field in list order (user, start and end in minutes, and the comment), so
// comparing two shows checks order and content and prints readably when they differ.
std::string show(const interval_list& list) {
    std::string out;
    for (const time_interval& i : list)
        out += std::to_string(i.user) + ":" + std::to_string(i.start.total_seconds() / 60) + "-" +
               std::to_string(i.end.total_seconds() / 60) + "'" + i.text + "' ";
    return out;
}

enum class op { add, cut, remove, replace };

// One table row. position is read only by remove and replace, n only by add, cut and replace, and
// result is the value the edit must return.
struct Case {
    const char* name;
    interval_list before;
    op what;
    time_interval n;
    int position;
    int answer;  // -1: no question may be asked; 0: answer No; 1: answer Yes
    bool result;
    interval_list after;
};

// The cases pin down uneven edges. An interval ending where the new one starts is merged after a
// question, taking the new comment. One starting where the new one ends stays apart with no
// question. Touching both, 09–10 merges only with 08–09. Intervals of other users are never
// merged, but the list is re-sorted by start, so an equal interval of user 2 moves ahead of user
// 1's. Out-of-range removes return true and change nothing.
TEST(IntervalOps, DocumentedCases) {
    // A declined replace returns false with the old interval already gone: the edit takes it out
    // before asking, so after "No" only 11–12 is left. Cuts never ask and always return true, even
    // for a user without intervals.
    const std::vector<Case> cases = {
        {"add to empty",
         {},
         op::add,
         iv(1, "09:00", "12:00"),
         0,
         -1,
         true,
         {iv(1, "09:00", "12:00")}},
        {"one starting where the new ends stays apart",
         {iv(1, "12:00", "14:00")},
         op::add,
         iv(1, "09:00", "12:00"),
         0,
         -1,
         true,
         {iv(1, "09:00", "12:00"), iv(1, "12:00", "14:00")}},
        {"one ending where the new starts is combined",
         {iv(1, "09:00", "12:00", "a")},
         op::add,
         iv(1, "12:00", "14:00", "b"),
         0,
         1,
         true,
         {iv(1, "09:00", "14:00", "b")}},
        {"declined combine changes nothing",
         {iv(1, "09:00", "12:00", "a")},
         op::add,
         iv(1, "12:00", "14:00"),
         0,
         0,
         false,
         {iv(1, "09:00", "12:00", "a")}},
        {"inner add drops the comment",
         {iv(1, "09:00", "17:00", "x")},
         op::add,
         iv(1, "10:00", "11:00"),
         0,
         1,
         true,
         {iv(1, "09:00", "17:00")}},
        {"run of three",
         {iv(1, "08:00", "09:00"), iv(1, "10:00", "11:00"), iv(1, "13:00", "15:00")},
         op::add,
         iv(1, "08:30", "13:30"),
         0,
         1,
         true,
         {iv(1, "08:00", "15:00")}},
        {"touching both ends",
         {iv(1, "08:00", "09:00"), iv(1, "10:00", "11:00")},
         op::add,
         iv(1, "09:00", "10:00"),
         0,
         1,
         true,
         {iv(1, "08:00", "10:00"), iv(1, "10:00", "11:00")}},
        {"other user never merged",
         {iv(2, "08:00", "10:00"), iv(1, "09:00", "12:00")},
         op::add,
         iv(1, "11:00", "13:00"),
         0,
         1,
         true,
         {iv(2, "08:00", "10:00"), iv(1, "09:00", "13:00")}},
        {"equal intervals: other user first",
         {iv(1, "09:00", "12:00"), iv(2, "09:00", "12:00")},
         op::add,
         iv(1, "13:00", "14:00"),
         0,
         -1,
         true,
         {iv(2, "09:00", "12:00"), iv(1, "09:00", "12:00"), iv(1, "13:00", "14:00")}},
        {"add among others only",
         {iv(2, "08:00", "09:00"), iv(3, "12:00", "13:00")},
         op::add,
         iv(1, "10:00", "11:00"),
         0,
         -1,
         true,
         {iv(2, "08:00", "09:00"), iv(1, "10:00", "11:00"), iv(3, "12:00", "13:00")}},
        {"cut splits",
         {iv(1, "09:00", "17:00", "c")},
         op::cut,
         iv(1, "12:00", "13:00"),
         0,
         -1,
         true,
         {iv(1, "09:00", "12:00", "c"), iv(1, "13:00", "17:00", "c")}},
        {"cut after",
         {iv(1, "09:00", "12:00")},
         op::cut,
         iv(1, "12:00", "14:00"),
         0,
         -1,
         true,
         {iv(1, "09:00", "12:00")}},
        {"cut all", {iv(1, "09:00", "12:00")}, op::cut, iv(1, "08:00", "12:00"), 0, -1, true, {}},
        {"cut tail",
         {iv(1, "09:00", "12:00")},
         op::cut,
         iv(1, "10:00", "14:00"),
         0,
         -1,
         true,
         {iv(1, "09:00", "10:00")}},
        {"cut head",
         {iv(1, "09:00", "12:00")},
         op::cut,
         iv(1, "08:00", "10:00"),
         0,
         -1,
         true,
         {iv(1, "10:00", "12:00")}},
        {"cut among others",
         {iv(2, "07:00", "08:00"), iv(1, "09:00", "10:00"), iv(1, "12:00", "14:00")},
         op::cut,
         iv(1, "12:30", "13:00"),
         0,
         -1,
         true,
         {iv(2, "07:00", "08:00"), iv(1, "09:00", "10:00"), iv(1, "12:00", "12:30"),
          iv(1, "13:00", "14:00")}},
        {"cut keeps an overlapping other",
         {iv(1, "08:00", "09:00"), iv(2, "08:30", "20:00"), iv(1, "12:00", "14:00")},
         op::cut,
         iv(1, "12:30", "13:00"),
         0,
         -1,
         true,
         {iv(1, "08:00", "09:00"), iv(2, "08:30", "20:00"), iv(1, "12:00", "12:30"),
          iv(1, "13:00", "14:00")}},
        {"cut of a user without intervals",
         {iv(2, "07:00", "08:00")},
         op::cut,
         iv(1, "00:00", "24:00"),
         0,
         -1,
         true,
         {iv(2, "07:00", "08:00")}},
        {"remove at the end",
         {iv(1, "09:00", "10:00")},
         op::remove,
         {},
         1,
         -1,
         true,
         {iv(1, "09:00", "10:00")}},
        {"remove negative",
         {iv(1, "09:00", "10:00")},
         op::remove,
         {},
         -1,
         -1,
         true,
         {iv(1, "09:00", "10:00")}},
        {"remove one",
         {iv(2, "09:00", "10:00"), iv(1, "09:00", "10:00")},
         op::remove,
         {},
         1,
         -1,
         true,
         {iv(2, "09:00", "10:00")}},
        {"replace without question",
         {iv(1, "09:00", "10:00"), iv(1, "11:00", "12:00")},
         op::replace,
         iv(1, "10:00", "11:00"),
         0,
         -1,
         true,
         {iv(1, "10:00", "11:00"), iv(1, "11:00", "12:00")}},
        {"declined replace has lost the old",
         {iv(1, "09:00", "10:00"), iv(1, "11:00", "12:00")},
         op::replace,
         iv(1, "10:30", "11:30"),
         0,
         0,
         false,
         {iv(1, "11:00", "12:00")}},
    };
    // Each case edits a copy of its before-list. The question counts its calls and answers Yes
    // only for answer 1. remove and cut take no question, so they can never ask.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        interval_list list = c.before;
        int asked = 0;
        const combine_question ask = [&] {
            ++asked;
            return c.answer == 1;
        };
        bool result = false;
        switch (c.what) {
            case op::add:
                result = add_interval_merging(list, c.n, ask);
                break;
            case op::cut:
                result = cut_intervals(list, c.n);
                break;
            case op::remove:
                result = remove_interval(list, c.position);
                break;
            case op::replace:
                result = replace_interval(list, c.position, c.n, ask);
                break;
        }
        EXPECT_EQ(result, c.result);
        // A case with an answer must be asked exactly once, and a case with -1 not at all.
        EXPECT_EQ(asked, c.answer < 0 ? 0 : 1);
        EXPECT_EQ(show(list), show(c.after));
    }
}

// The day's offsets count from day 0, so day 2 spans 48 h to 72 h. The reset drops every interval
// of that user in the list (user 0's 09:00–10:00 goes although it lies within day 0) and puts the
// full-day interval in its place.
TEST(IntervalOps, ResetReplacesOnlyTheUsersDay) {
    // A database with user 0 only: the day holds one full-day interval of user 0.
    interval_list list = {iv(0, "09:00", "10:00")};
    full_day_interval(list, 2, 0, "Full day");
    EXPECT_EQ(show(list), show({time_interval(hours(48), hours(72), "Full day", 0)}));

    // Another user's reset leaves user 0 and user 3 alone.
    list = {iv(0, "00:00", "24:00"), iv(2, "09:00", "10:00"), iv(3, "12:00", "13:00")};
    // The reset for user 2 on day 0 swaps its 09:00–10:00 for 00:00–24:00 with the given text.
    // Users 0 and 3 keep their intervals, and the list stays in start order.
    full_day_interval(list, 0, 2, "Full day");
    EXPECT_EQ(show(list), show({iv(0, "00:00", "24:00"), iv(2, "00:00", "24:00", "Full day"),
                                iv(3, "12:00", "13:00")}));
}

// ---- Seeded property test ----------------------------------------------------------------------

// The minutes of the day that a user's intervals cover.
std::set<int> covered(const interval_list& list, int32_t user) {
    // A minute m counts when start ≤ m < end, so touching intervals share no minute and a reversed
    // or empty interval adds none. Whole minutes suffice because every random value here is a
    // whole minute.
    std::set<int> minutes_set;
    for (const time_interval& i : list) {
        if (i.user != user) continue;
        for (int m = static_cast<int>(i.start.total_seconds() / 60);
             m < static_cast<int>(i.end.total_seconds() / 60); ++m)
            minutes_set.insert(m);
    }
    return minutes_set;
}

// The minutes the one interval covers, for its own user.
std::set<int> span(const time_interval& i) {
    return covered({i}, i.user);
}

// Each of the user's intervals must be non-empty and start no earlier than the end of the one
// before. Touching intervals are allowed, since merging them needs a question.
bool sorted_without_overlap(const interval_list& list, int32_t user) {
    const interval_list mine = intervals_of_user(list, user);
    for (size_t k = 0; k < mine.size(); ++k) {
        if (!(mine[k].start < mine[k].end)) return false;
        if (k > 0 && mine[k].start < mine[k - 1].end) return false;
    }
    return true;
}

// Keeps the other users' intervals in their order, so the checks below see any change to them,
// including a reordering.
interval_list others_of(const interval_list& list, int32_t user) {
    interval_list out;
    for (const time_interval& i : list)
        if (i.user != user) out.push_back(i);
    return out;
}

// A sorted, non-overlapping list per user (users 1..3), merged by start: what the server holds.
interval_list random_list(std::mt19937& rng) {
    // Each user gets up to 5 intervals, starting between minute 0 and 120. Each is 1 to 240
    // minutes long, clipped at 1440. The gaps are 0 to 180 minutes, so a gap of 0 gives touching
    // intervals. with_user_intervals merges each user's list into the rest by start.
    interval_list list;
    for (int32_t user = 1; user <= 3; ++user) {
        interval_list mine;
        int at_minute = std::uniform_int_distribution<int>(0, 120)(rng);
        const int count = std::uniform_int_distribution<int>(0, 5)(rng);
        for (int k = 0; k < count && at_minute < 1440; ++k) {
            const int length = std::uniform_int_distribution<int>(1, 240)(rng);
            const int end = std::min(1440, at_minute + length);
            mine.emplace_back(minutes(at_minute), minutes(end), "u" + std::to_string(k), user);
            at_minute = end + std::uniform_int_distribution<int>(0, 180)(rng);
        }
        list = with_user_intervals(list, mine, user);
    }
    return list;
}

// Without may_be_reversed, a is made ≤ b, and an empty interval is widened to one minute. a = b =
// 5 becomes 5–6, and a = b = 1440 becomes 1439–1440, because b is clipped first and a is then set
// to b − 1.
time_interval random_interval(std::mt19937& rng, bool may_be_reversed) {
    int a = std::uniform_int_distribution<int>(0, 1440)(rng);
    int b = std::uniform_int_distribution<int>(0, 1440)(rng);
    if (!may_be_reversed && a > b) std::swap(a, b);
    if (!may_be_reversed && a == b) b = std::min(1440, a + 1), a = b - 1;
    return time_interval(minutes(a), minutes(b), "new",
                         std::uniform_int_distribution<int32_t>(1, 3)(rng));
}

TEST(IntervalOps, RandomListsKeepTheirMeaning) {
    // The fixed seed repeats the same 3000 rounds on every run, and the round number in the trace
    // finds a failing one.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        const interval_list before = random_list(rng);
        const time_interval n = random_interval(rng, false);
        const int32_t u = n.user;

        interval_list added = before;
        // Answering Yes to every question must give the union: the user's minutes become the old
        // ones plus the new span. The list stays sorted without overlap, and other users are
        // untouched.
        ASSERT_TRUE(add_interval_merging(added, n, [] { return true; }));
        EXPECT_EQ(show(others_of(added, u)), show(others_of(before, u)));
        EXPECT_TRUE(sorted_without_overlap(added, u)) << show(added);
        std::set<int> expected = covered(before, u);
        const std::set<int> extra = span(n);
        expected.insert(extra.begin(), extra.end());
        EXPECT_EQ(covered(added, u), expected);

        // Answering No either leaves the list as it was or, when no question was needed, changes
        // it exactly as the accepted add did.
        interval_list declined = before;
        add_interval_merging(declined, n, [] { return false; });
        if (show(declined) != show(before)) {
            EXPECT_EQ(show(declined), show(added)) << "changed although no question was needed";
        }

        // A cut must give the difference: the user's minutes less the new span, with other users
        // untouched. It always returns true.
        interval_list cut = before;
        ASSERT_TRUE(cut_intervals(cut, n));
        EXPECT_EQ(show(others_of(cut, u)), show(others_of(before, u)));
        EXPECT_TRUE(sorted_without_overlap(cut, u)) << show(cut);
        std::set<int> rest = covered(before, u);
        for (int m : extra) rest.erase(m);
        EXPECT_EQ(covered(cut, u), rest);
    }
}

// Offsets of up to ±10⁹ seconds, in any order and possibly reversed, for users 1 and 2. Return
// values are ignored. The only checks are that the edits finish and leave user 2's intervals as
// they were. replace is given positions from −2 to 10, mostly outside a list of at most 8.
TEST(IntervalOps, HostileListsStayInBounds) {
    // Unsorted, overlapping, reversed and huge intervals, as a broken server might send.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int64_t> offset(-1'000'000'000LL, 1'000'000'000LL);
    for (int round = 0; round < 2000; ++round) {
        interval_list list;
        const int count = std::uniform_int_distribution<int>(0, 8)(rng);
        for (int k = 0; k < count; ++k)
            list.emplace_back(boost::posix_time::seconds(offset(rng)),
                              boost::posix_time::seconds(offset(rng)), "",
                              std::uniform_int_distribution<int32_t>(1, 2)(rng));
        const time_interval n(boost::posix_time::seconds(offset(rng)),
                              boost::posix_time::seconds(offset(rng)), "", 1);
        const interval_list others = others_of(list, 1);
        interval_list a = list, c = list, r = list;
        add_interval_merging(a, n, [] { return true; });
        cut_intervals(c, n);
        replace_interval(r, std::uniform_int_distribution<int>(-2, 10)(rng), n,
                         [] { return true; });
        EXPECT_EQ(show(others_of(a, 1)), show(others));
        EXPECT_EQ(show(others_of(c, 1)), show(others));
    }
}

}  // namespace
