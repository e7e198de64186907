// Rule evaluation: charging through the rule tree, period starts, blocking and time left.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

#include "common/rule.h"

using boost::gregorian::date;
using boost::gregorian::days;
using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace {

constexpr int64_t max_seconds = std::numeric_limits<int32_t>::max();

int64_t clamp_seconds(int64_t v) {
    return std::clamp<int64_t>(v, 0, max_seconds);
}

int32_t saturated_int32(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), max_seconds));
}

// Sets a rule's busy flag for the life of one step of a walk and clears it on every way out,
// exceptions included, so a failed walk never leaves a rule that no later walk would enter.
class busy_guard {
  public:
    explicit busy_guard(bool& flag) : flag_(flag) { flag_ = true; }
    ~busy_guard() { flag_ = false; }
    busy_guard(const busy_guard&) = delete;
    busy_guard& operator=(const busy_guard&) = delete;

  private:
    bool& flag_;
};

// Numbers the time-left walks so that a rule reached on several paths of one walk is
// computed once; all walks run under the core's global mutex, the atomic only keeps the
// counter itself well-defined.
std::atomic<uint64_t> time_left_walks{0};

// Counts the evaluations. A charge walk skips a rule it already walked in the same pass only
// while no evaluation has run since, because an evaluation may have consumed what the walk
// left behind.
std::atomic<uint64_t> evaluations{0};

}  // namespace

ptime period_start(ptime t, period_kind kind) {
    if (t.is_special()) return t;
    const date d = t.date();
    switch (kind) {
        case period_kind::week: {
            // day_of_week counts from Sunday (0); Monday starts the week. The first days of the
            // date type's range have no Monday before them (the date arithmetic would not
            // notice and leave an invalid date behind).
            const int back = (d.day_of_week().as_number() + 6) % 7;
            if ((d - date(boost::date_time::min_date_time)).days() < back)
                return ptime(boost::posix_time::neg_infin);
            return ptime(d - days(back));
        }
        case period_kind::month:
            return ptime(date(d.year(), d.month(), 1));
        case period_kind::year:
            return ptime(date(d.year(), 1, 1));
        default:
            return ptime(d);
    }
}

// ---- Charging --------------------------------------------------------------------------------

void rule::charge(int64_t seconds, int32_t stamp) {
    // A negative charge would lower the used time, and one above INT32_MAX would wrap it.
    const auto v = static_cast<uint32_t>(clamp_seconds(seconds));
    if (stamp == charge_stamp) {
        pending = std::max(pending, v);
        return;
    }
    switch (charge_mode) {
        case charge_kind::add:
            pending = static_cast<uint32_t>(clamp_seconds(int64_t{pending} + v));
            break;
        case charge_kind::keep_larger:
            pending = std::max(pending, v);
            break;
        default:
            break;
    }
    charge_stamp = stamp;
}

void rule::charge_tree(int64_t seconds, int32_t stamp) {
    charge_walk(seconds, stamp, 0);
}

void rule::charge_walk(int64_t seconds, int32_t stamp, int depth) {
    if (m_busy) return;
    const int64_t v = clamp_seconds(seconds);
    // Reached again in the same pass with no more than last time: every rule below already
    // holds at least what this walk would give it. Without this, a tree of shared subrules
    // would be walked once per path, which grows exponentially with its depth.
    const uint64_t evaluations_now = evaluations.load();
    if (stamp == m_charge_walk_stamp && v <= m_charge_walk_seconds &&
        evaluations_now == m_charge_walk_evaluations)
        return;
    busy_guard guard(m_busy);
    charge(v, stamp);
    m_charge_walk_stamp = stamp;
    m_charge_walk_seconds = v;
    m_charge_walk_evaluations = evaluations_now;
    if (depth < max_rule_depth) {
        for (const subrule_link& link : m_links) {
            if (link.target == nullptr) continue;
            link.target->charge_walk(clamp_seconds(v * int64_t{link.factor}), stamp, depth + 1);
        }
    }
    needs_evaluation = true;
}

// ---- Blocking --------------------------------------------------------------------------------

void rule::evaluate(ptime now, int32_t user) {
    ++evaluations;
    evaluate_walk(now, user, 0);
}

void rule::evaluate_walk(ptime now, int32_t user, int depth) {
    if (!needs_evaluation || m_busy) return;
    busy_guard guard(m_busy);
    const time_duration offset = now - period_start(now, kind);
    const int32_t user_used = used.try_emplace(user, 0).first->second;
    const int32_t user_limit = limits.try_emplace(user, 0).first->second;

    // A link that names no existing rule is not followed and does not count. Beyond the depth
    // limit a subrule is not evaluated again; its stored result is used, as for a cycle.
    auto subrule_blocks = [&](const subrule_link& link) {
        if (depth < max_rule_depth) link.target->evaluate_walk(now, user, depth + 1);
        auto b = link.target->blocked.find(user);
        return b != link.target->blocked.end() && b->second;
    };

    bool result = false;
    if (user_used > user_limit) {
        result = true;
    } else if (combine_mode == combine_kind::all_block) {
        result = true;
        for (const subrule_link& link : m_links) {
            if (link.target == nullptr) continue;
            if (!subrule_blocks(link)) {
                result = false;
                break;
            }
        }
    } else if (combine_mode == combine_kind::any_blocks) {
        for (const subrule_link& link : m_links) {
            if (link.target == nullptr) continue;
            if (subrule_blocks(link)) {
                result = true;
                break;
            }
        }
    }

    const bool in_window =
        std::any_of(intervals.begin(), intervals.end(),
                    [&](const time_interval& i) { return i.contains(offset, user); });
    if (in_window) {
        int32_t& u = used[user];
        u = saturated_int32(int64_t{u} + pending);
        pending = 0;
        charge_stamp = 0;
    } else {
        result = true;
    }
    blocked[user] = result;
    needs_evaluation = false;
}

// ---- Time left -------------------------------------------------------------------------------

void rule::compute_time_left(ptime now) {
    time_left_walk(now, ++time_left_walks, 0);
}

void rule::compute_time_left_all(const rule_map& rules, ptime now) {
    const uint64_t walk = ++time_left_walks;
    for (const auto& [id, r] : rules)
        if (r) r->time_left_walk(now, walk, 0);
}

void rule::time_left_walk(ptime now, uint64_t walk, int depth) {
    if (m_busy || m_time_left_walk == walk) return;
    if (now.is_special()) return;
    busy_guard guard(m_busy);
    m_time_left_walk = walk;

    const ptime ps = period_start(now, kind);
    if (ps.is_special()) return;
    const time_duration offset = now - ps;
    const time_duration day_end = (ptime(now.date()) + hours(24)) - ps;
    const time_duration zero(0, 0, 0);

    for (const auto& [u, limit] : limits) {
        const int32_t user_used = used.try_emplace(u, 0).first->second;
        time_duration left = boost::posix_time::seconds(clamp_seconds(int64_t{limit} - user_used));

        // The windows still to come today. The list need not be sorted (new users' windows are
        // appended), so a window that starts after midnight is skipped, not a reason to stop;
        // a window with end <= start holds nothing.
        time_duration window = zero;
        for (const time_interval& i : intervals) {
            if (i.user != u || i.end <= i.start || i.start >= day_end) continue;
            if (i.start >= offset)
                window += i.end - i.start;
            else if (offset < i.end)
                window += i.end - offset;
        }
        left = std::min(left, window);

        // A subrule's time left is divided by the link's factor: charging through the link
        // multiplies by it. A factor <= 0 passes no time down, so it sets no bound.
        // The user is captured by name: clang before 16 cannot capture a structured binding.
        auto subrule_bound = [&, user = u](const subrule_link& link, time_duration& bound) {
            if (depth < max_rule_depth) link.target->time_left_walk(now, walk, depth + 1);
            if (link.factor <= 0) return false;
            bound = link.target->duration_for(user) / link.factor;
            return true;
        };
        if (combine_mode == combine_kind::all_block) {
            time_duration best = zero;
            bool unbounded = false;
            for (const subrule_link& link : m_links) {
                if (link.target == nullptr) continue;
                time_duration q;
                if (subrule_bound(link, q))
                    best = std::max(best, q);
                else
                    unbounded = true;
            }
            if (!unbounded) left = std::min(left, best);
        } else if (combine_mode == combine_kind::any_blocks) {
            for (const subrule_link& link : m_links) {
                if (link.target == nullptr) continue;
                time_duration q;
                if (subrule_bound(link, q)) left = std::min(left, q);
            }
        }
        time_left[u] = std::max(left, zero);
    }
}

// ---- Period roll-over ------------------------------------------------------------------------

void rule::reset_period_usage(bool day, bool week, bool month, bool year) {
    bool reset = false;
    switch (kind) {
        case period_kind::day:
            reset = day;
            break;
        case period_kind::week:
            reset = week;
            break;
        case period_kind::month:
            reset = month;
            break;
        case period_kind::year:
            reset = year;
            break;
        default:
            break;
    }
    if (!reset) return;
    for (auto& [u, seconds] : used) seconds = 0;
    needs_evaluation = true;
}
