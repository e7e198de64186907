// The core block of the database file: what `save` writes and what `load` reads.
//
// Layout (all little-endian, encodings of common/encoding.h and the record headers):
//   version (5), next program id, programs, next rule id, rules, next program group id,
//   program groups, next locker group id, locker groups, two reserved int32 (0),
//   users, properties (values scrambled), next day, next week, next month, next year, history.
// Older versions: 0 and 1 lack the reserved pair, 0 to 4 lack the users, 0 to 3 use the old
// property key names.

#include <algorithm>
#include <limits>

#include "common/encoding.h"
#include "common/record_io.h"
#include "server/core/zr_core.h"

namespace {

// The first id a counter hands out in a new core; ids below it are never handed out, group 0
// being the root of each group tree.
constexpr std::int32_t first_id = 16;

// The property keys of blocks of version 3 and below that survive, each under "user." + key.
constexpr const char* old_property_keys[] = {"10_sec_warning", "1_min_warning", "5_min_warning",
                                             "load.minimized", "username",      "password"};

// Everything a block holds, read in full before any of it reaches the core.
struct core_block {
    std::uint32_t version = 0;
    std::int32_t next_program_id = 0;
    program_map programs;
    std::int32_t next_rule_id = 0;
    rule_map rules;
    std::int32_t next_program_group_id = 0;
    program_group_map program_groups;
    std::int32_t next_locker_group_id = 0;
    locker_group_map locker_groups;
    user_map users;
    std::map<std::string, std::string> properties;
    boost::gregorian::date next_day, next_week, next_month, next_year;
    history runs;
};

core_block read_block(mstream& s) {
    core_block b;
    // Compared unsigned, so a negative version reads as the newest.
    b.version = static_cast<std::uint32_t>(read_int32(s));
    b.next_program_id = read_int32(s);
    b.programs = read_program_map(s);
    b.next_rule_id = read_int32(s);
    b.rules = read_rule_map(s);
    b.next_program_group_id = read_int32(s);
    b.program_groups = read_program_group_map(s);
    b.next_locker_group_id = read_int32(s);
    b.locker_groups = read_locker_group_map(s);
    if (b.version > 1) {
        read_int32(s);  // reserved
        read_int32(s);  // reserved
    }
    if (b.version > 4) b.users = read_user_map(s);
    b.properties = read_property_map(s);
    b.next_day = read_date(s);
    b.next_week = read_date(s);
    b.next_month = read_date(s);
    b.next_year = read_date(s);
    b.runs = read_history(s);
    return b;
}

// Only six keys of an old block survive, under their current names; the held values need no
// change since the scrambling does not depend on the key.
std::map<std::string, std::string> migrate_old_keys(const std::map<std::string, std::string>& old) {
    std::map<std::string, std::string> current;
    for (const char* key : old_property_keys) {
        auto it = old.find(key);
        if (it != old.end()) current.emplace(std::string("user.") + key, it->second);
    }
    return current;
}

// A counter read from a file may lie at or below ids already in use (or below the first id),
// and an add would then hand out an id that is taken. Raise it above every id of its map.
template <class Map>
std::int32_t raised_counter(std::int32_t counter, const Map& map) {
    std::int64_t next = std::max<std::int64_t>(counter, first_id);
    if (!map.empty()) next = std::max<std::int64_t>(next, std::int64_t{map.rbegin()->first} + 1);
    // An id of INT32_MAX leaves no id to hand out; adds then report that instead of wrapping.
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(next, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void zr_core::save(mstream& stream) {
    write_int32(stream, core_block_version);
    write_int32(stream, next_program_id);
    write_program_map(stream, program_map);
    write_int32(stream, next_rule_id);
    write_rule_map(stream, rule_map);
    write_int32(stream, next_program_group_id);
    write_program_group_map(stream, program_group_map);
    write_int32(stream, next_locker_group_id);
    write_locker_group_map(stream, locker_group_map);
    write_int32(stream, 0);  // reserved
    write_int32(stream, 0);  // reserved
    write_user_map(stream, user_map);
    write_property_map(stream, property_map);
    write_date(stream, next_day);
    write_date(stream, next_week);
    write_date(stream, next_month);
    write_date(stream, next_year);
    write_history(stream, run_history);
}

void zr_core::load(mstream& stream) {
    // Read the whole block first: a block that ends early or holds impossible lengths or
    // counts fails as a whole and leaves this core untouched.
    core_block b;
    try {
        b = read_block(stream);
    } catch (const decode_error& e) {
        throw decode_error(std::string("database core block is damaged: ") + e.what());
    } catch (const stream_exception& e) {
        throw decode_error(std::string("database core block ends early: ") + e.what());
    } catch (const std::length_error& e) {
        throw decode_error(std::string("database core block is damaged: ") + e.what());
    }

    if (b.version <= 3) b.properties = migrate_old_keys(b.properties);
    // Blocks before version 5 have no user table; a new database always holds user 0, and new
    // rules get their per-user data from the table, so give such a core user 0 as well.
    if (b.version <= 4 && b.users.count(0) == 0)
        b.users.emplace(0, user_entry("All users pseudo user"));

    next_program_id = raised_counter(b.next_program_id, b.programs);
    program_map = std::move(b.programs);
    next_rule_id = raised_counter(b.next_rule_id, b.rules);
    rule_map = std::move(b.rules);
    next_program_group_id = raised_counter(b.next_program_group_id, b.program_groups);
    program_group_map = std::move(b.program_groups);
    next_locker_group_id = raised_counter(b.next_locker_group_id, b.locker_groups);
    locker_group_map = std::move(b.locker_groups);
    user_map = std::move(b.users);
    property_map = std::move(b.properties);

    for (auto& [id, r] : rule_map) resolve_links(*r);
    // The rules are evaluated while the boundaries are still those of a fresh core.
    reevaluate_rules();

    // A boundary that is not a plain date (not-a-date or an infinity) would keep the period
    // roll-over from ever ending or ever happening: compute it anew from today.
    const period_boundaries fresh = boundaries_after(now().date());
    next_day = b.next_day.is_special() ? fresh.day : b.next_day;
    next_week = b.next_week.is_special() ? fresh.week : b.next_week;
    next_month = b.next_month.is_special() ? fresh.month : b.next_month;
    next_year = b.next_year.is_special() ? fresh.year : b.next_year;
    run_history = std::move(b.runs);
}
