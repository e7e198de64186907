// The core block of the database file: what `save` writes and what `load` reads.
//
// Layout (all little-endian, encodings of common/encoding.h and the record headers):
//   version (5), next program id, programs, next rule id, rules, next program group id,
//   program groups, next locker group id, locker groups, the identity method (int32, see
//   below), the blocks mark (int32, see below; blocks before it hold 0 there), users,
//   properties (values scrambled), next day, next week, next month, next year, history.
// The identity method tells how the programs' checksums were taken: 1 over every byte of the
// file; 0 (what blocks before it hold in its place) over the bytes before the first 0x1A, which
// tells different programs apart too seldom, so the server takes such checksums anew.
// Which paths of a program the administrator gave, beside the first, is kept under the
// property key `given_paths_key`, which the core writes at each save and takes out again at
// each load. A block of the older method holds under that key whatever a request stored there,
// so its given paths are ignored: its paths beyond the first name their game only through its
// file.
// The seed of the sample plan and the digests of the programs' sampled blocks (sample_plan.h) are
// kept the same way under `sampled_blocks_key`, where the blocks mark is 1. They go together:
// a digest means something only with the offsets it was read at, so a plan drawn afresh at each
// start would leave a game whose path others can change without blocks after every restart, and
// a file made to the game's size and checksum could then hide its copies. One plan for the
// installation, not one for each game: a file's blocks are read once, whichever games of its
// size it is compared with. The plan never leaves the server (the database is root's, requests
// may neither read nor set the key, and the reads of the blocks leave no trace in the page
// cache), so keeping it costs no secret. A block of mark 0 (older) holds under that key whatever
// a request stored there: it is ignored, the plan drawn at this start is kept, and each game gets
// its blocks when its file is next taken, on the administrator's word or at a path only root can
// change.
// Older versions: 0 and 1 lack the reserved pair, 0 to 4 lack the users, 0 to 3 use the old
// property key names.

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/record_io.h"
#include "server/core/zr_core.h"

namespace {

// The first id a counter hands out in a new core; ids below it are never handed out, group 0
// being the root of each group tree.
constexpr std::int32_t first_id = 16;

// How the checksums of the programs of a block were taken (see the top of the file).
constexpr std::int32_t identity_method_prefix = 0;
constexpr std::int32_t identity_method_whole_file = 1;

// The version of the given paths' value.
constexpr std::int32_t given_paths_version = 1;

// Whether the block's `sampled_blocks_key` is the core's own (see the top of the file).
constexpr std::int32_t blocks_unmarked = 0;
constexpr std::int32_t blocks_marked = 1;

// The version of the sampled blocks' value.
constexpr std::int32_t sampled_blocks_version = 1;

// The plan's seed and the sampled blocks of every program that holds them for its identity:
// version, seed, a count, then each program's id, exact size, checksum and digest.
std::string encode_sampled_blocks(std::uint64_t seed, const program_map& programs) {
    std::vector<std::pair<std::int32_t, program::sampled_blocks>> held;
    for (const auto& [id, p] : programs)
        if (p.blocks && p.has_identity() && p.blocks->checksum == p.checksum &&
            saturated_size(p.blocks->size) == p.size)
            held.emplace_back(id, *p.blocks);
    memory_stream s;
    write_int32(s, sampled_blocks_version);
    write_uint64(s, seed);
    write_count(s, held.size());
    for (const auto& [id, b] : held) {
        write_int32(s, id);
        write_uint64(s, b.size);
        write_uint32(s, b.checksum);
        write_uint32(s, b.digest);
    }
    const std::vector<std::uint8_t>& bytes = s.bytes();
    return std::string(bytes.begin(), bytes.end());
}

// The seed of `encoded`, having given each program the blocks it holds for its identity; none
// where the value cannot be read, and then no program gets any.
std::optional<std::uint64_t> decode_sampled_blocks(const std::string& encoded,
                                                   program_map& programs) {
    std::uint64_t seed = 0;
    std::map<std::int32_t, program::sampled_blocks> held;
    try {
        memory_stream s(encoded);
        if (read_int32(s) != sampled_blocks_version) return std::nullopt;
        seed = read_uint64(s);
        const std::uint32_t count = read_count(s, 20, "sampled blocks");
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::int32_t id = read_int32(s);
            program::sampled_blocks b;
            b.size = read_uint64(s);
            b.checksum = read_uint32(s);
            b.digest = read_uint32(s);
            held[id] = b;
        }
    } catch (const stream_exception&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
    for (const auto& [id, b] : held) {
        auto found = programs.find(id);
        if (found == programs.end()) continue;
        program& p = found->second;
        if (p.has_identity() && b.checksum == p.checksum && saturated_size(b.size) == p.size)
            p.blocks = b;
    }
    return seed;
}

// The given paths of every program that has any: version, then a map of program id to paths.
std::string encode_given_paths(const program_map& programs) {
    std::map<std::int32_t, std::vector<std::string>> given;
    for (const auto& [id, p] : programs)
        if (!p.given_paths.empty())
            given.emplace(id, std::vector<std::string>(p.given_paths.begin(), p.given_paths.end()));
    if (given.empty()) return {};
    memory_stream s;
    write_int32(s, given_paths_version);
    write_map(s, given, write_int32, write_string_vector);
    const std::vector<std::uint8_t>& bytes = s.bytes();
    return std::string(bytes.begin(), bytes.end());
}

// Gives each program the paths of `encoded` that it lists beyond its first. A value that cannot
// be read gives none: every path beyond the first then names its program only through its file,
// the narrower reading.
void decode_given_paths(const std::string& encoded, program_map& programs) {
    std::map<std::int32_t, std::vector<std::string>> given;
    try {
        memory_stream s(encoded);
        if (read_int32(s) != given_paths_version) return;
        read_map(s, given, read_int32, read_string_vector, 8);
    } catch (const stream_exception&) {
        return;
    } catch (const std::length_error&) {
        return;
    }
    for (auto& [id, paths] : given) {
        auto found = programs.find(id);
        if (found == programs.end()) continue;
        program& p = found->second;
        for (std::string& path : paths)
            if (std::find(p.paths.begin() + (p.paths.empty() ? 0 : 1), p.paths.end(), path) !=
                p.paths.end())
                p.given_paths.insert(std::move(path));
    }
}

// The property keys of blocks of version 3 and below that survive, each under "user." + key.
constexpr const char* old_property_keys[] = {"10_sec_warning", "1_min_warning", "5_min_warning",
                                             "load.minimized", "username",      "password"};

// Everything a block holds, read in full before any of it reaches the core.
struct core_block {
    std::uint32_t version = 0;
    std::int32_t identity_method = identity_method_prefix;
    std::int32_t blocks_mark = blocks_unmarked;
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
        b.identity_method = read_int32(s);
        b.blocks_mark = read_int32(s);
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
    write_int32(stream, identity_method_whole_file);
    write_int32(stream, blocks_marked);
    write_user_map(stream, user_map);
    // The properties with the core's own among them; none of the same keys that a request put
    // there goes with them.
    std::map<std::string, std::string> own;
    if (std::string given = encode_given_paths(program_map); !given.empty())
        own.emplace(given_paths_key, std::move(given));
    own.emplace(sampled_blocks_key,
                encode_sampled_blocks(processes.checksums().plan().seed(), program_map));
    std::size_t stray = 0;
    for (const auto& [key, value] : own) stray += property_map.count(key);
    write_count(stream, property_map.size() - stray + own.size());
    for (const auto& [key, value] : property_map) {
        if (own.count(key) != 0) continue;
        write_string(stream, key);
        write_string(stream, value);
    }
    for (const auto& [key, value] : own) {
        write_string(stream, key);
        write_string(stream, scramble_property(value));
    }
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

    if (auto given = b.properties.find(given_paths_key); given != b.properties.end()) {
        if (b.identity_method == identity_method_whole_file)
            decode_given_paths(unscramble_property(given->second), b.programs);
        b.properties.erase(given);
    }
    std::optional<std::uint64_t> seed;
    if (auto blocks = b.properties.find(sampled_blocks_key); blocks != b.properties.end()) {
        if (b.identity_method == identity_method_whole_file && b.blocks_mark == blocks_marked)
            seed = decode_sampled_blocks(unscramble_property(blocks->second), b.programs);
        b.properties.erase(blocks);
    }
    // Checksums taken by an older method are taken anew once the server runs, where only root
    // can change the path.
    if (b.identity_method != identity_method_whole_file)
        for (auto& [id, p] : b.programs) p.identity_stale = true;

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
    // Before the first pass, so that every file is sampled where the kept digests were read.
    if (seed) processes.checksums().use_plan(sample_plan(*seed));
}
