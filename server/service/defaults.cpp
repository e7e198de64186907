#include "server/service/defaults.h"

#include <array>
#include <cstdint>

#include "common/rule.h"
#include "server/core/zr_core_base.h"

namespace {

using boost::posix_time::seconds;

constexpr std::int32_t day_seconds = 86'400;
constexpr std::int32_t week_seconds = 7 * day_seconds;
constexpr std::int32_t ten_years_seconds = 3650 * day_seconds;

constexpr int no_parent = -1;
constexpr int main_row = 0;
constexpr int days_row = 1;

struct default_rule {
    const char* name;
    period_kind kind;
    combine_kind combine;
    std::int32_t limit;  // seconds per period for user 0
    std::int32_t interval_start;
    std::int32_t interval_end;
    const char* interval_text;
    int parent;  // the row of the rule this one is a subrule of, or no_parent
};

// The rule tree of a new database, in the order the ids are handed out (16, 17, ...). Rule 16
// blocks when the day rules or the week rule block; rule 17 blocks only when every weekday rule
// blocks, and a weekday rule's one window lies in its own day, so on any day only that day's
// rule can fail to block. As created nothing blocks: every limit is a full period.
constexpr std::array<default_rule, 10> default_rules{{
    {"Main rule", period_kind::day, combine_kind::any_blocks, ten_years_seconds, 0, day_seconds, "",
     no_parent},
    {"Days rule", period_kind::day, combine_kind::all_block, ten_years_seconds, 0, day_seconds, "",
     main_row},
    {"Week rule", period_kind::week, combine_kind::any_blocks, week_seconds, 0, week_seconds,
     "Full week rule", main_row},
    {"Monday rule", period_kind::week, combine_kind::any_blocks, day_seconds, 0 * day_seconds,
     1 * day_seconds, "", days_row},
    {"Tuesday rule", period_kind::week, combine_kind::any_blocks, day_seconds, 1 * day_seconds,
     2 * day_seconds, "", days_row},
    {"Wednesday rule", period_kind::week, combine_kind::any_blocks, day_seconds, 2 * day_seconds,
     3 * day_seconds, "", days_row},
    {"Thursday rule", period_kind::week, combine_kind::any_blocks, day_seconds, 3 * day_seconds,
     4 * day_seconds, "", days_row},
    {"Friday rule", period_kind::week, combine_kind::any_blocks, day_seconds, 4 * day_seconds,
     5 * day_seconds, "", days_row},
    {"Saturday rule", period_kind::week, combine_kind::any_blocks, day_seconds, 5 * day_seconds,
     6 * day_seconds, "", days_row},
    {"Sunday rule", period_kind::week, combine_kind::any_blocks, day_seconds, 6 * day_seconds,
     7 * day_seconds, "", days_row},
}};

}  // namespace

void fill_new_database(zr_core_base& core) {
    core.set_property("first_run", "y");

    user_map_type users;
    users.emplace(0, user_entry("All users pseudo user"));
    core.set_users(users);

    // The links use the ids that add_rule returns, so the tree is right for any id counter.
    std::array<std::int32_t, default_rules.size()> ids{};
    for (size_t i = 0; i < default_rules.size(); ++i) {
        const default_rule& row = default_rules[i];
        rule r(row.name, row.kind);
        r.limits = {{0, row.limit}};
        r.used = {{0, 0}};
        r.combine_mode = row.combine;
        r.intervals = {time_interval(seconds(row.interval_start), seconds(row.interval_end),
                                     row.interval_text, 0)};
        ids[i] = core.add_rule(r);
        if (row.parent != no_parent) core.add_subrule(ids[row.parent], subrule_link{ids[i], 1});
        core.add_locker_to_group(0, ids[i]);
    }
}
