// The core block of the database: save and load, older block versions built byte by byte, and
// damaged or hostile blocks.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <optional>

#include "common/encoding.h"
#include "core_fixture.h"

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

namespace {

constexpr std::int32_t not_a_date_days = 2147483646;
constexpr std::int32_t plus_infinity_days = 2147483647;
constexpr std::int32_t minus_infinity_days = -2147483647 - 1;

std::int32_t days_of(date d) {
    return static_cast<std::int32_t>((d - date(1970, 1, 1)).days());
}
std::int32_t seconds_of(ptime t) {
    return static_cast<std::int32_t>((t - ptime(date(1970, 1, 1))).total_seconds());
}

// Which extras a hand-made block carries.
struct block_fields {
    std::int32_t version = 5;
    std::int32_t reserved = 0;
    std::optional<std::int32_t> blocks_mark;  // else `reserved` once more
    std::int32_t next_program_id = 17;
    std::int32_t next_group_ids = 16;
    std::vector<std::string> paths = {"/games/game"};             // the program's
    std::vector<std::pair<std::string, std::string>> properties;  // held values
    std::int32_t boundary_days[4] = {days_of(date(2024, 1, 4)), days_of(date(2024, 1, 8)),
                                     days_of(date(2024, 2, 1)), days_of(date(2025, 1, 1))};
};

// A block with one program (16, governed by rule 17), rule 16 (version 2, linking 17) and
// rule 17 (version 1), the two root groups, two users (from version 5 on), the given
// properties, the boundaries and a history of one run.
std::vector<std::uint8_t> make_block(const block_fields& fields) {
    byte_builder b;
    b.i32(fields.version);
    // Programs.
    b.i32(fields.next_program_id).i32(1);
    b.i32(16).i32(2).str("Game").i32(static_cast<std::int32_t>(fields.paths.size()));
    for (const std::string& path : fields.paths) b.str(path);
    b.i32(100).i32(0xBEEF).i32(17);
    // Rules.
    b.i32(18).i32(2);
    b.i32(16).i32(2);                                 // rule 16, version 2
    b.i32(1).i32(2).i32(0).i32(3600).str("").i32(0);  //   one interval of user 0
    b.i32(1).i32(0).i32(7200);                        //   limits
    b.i32(1).i32(0).i32(10);                          //   used
    b.i32(0);                                         //   kind: day
    b.i32(1).i32(1).i32(17).i32(1);                   //   link to 17, factor 1
    b.str("Main rule").i32(1);                        //   name, combine any_blocks
    b.i32(1).i32(0).u8(0);                            //   blocked
    b.i32(1);                                         //   charge keep_larger
    b.i32(1).i32(0).i32(60);                          //   time left
    b.i32(17).i32(1);                                 // rule 17, version 1
    b.i32(0).i32(500).i32(5).i32(1).i32(0).str("Program rule").i32(1).i32(0).i32(1).i32(0);
    // Program groups: the root lists program 16.
    b.i32(fields.next_group_ids).i32(1).i32(0).i32(1).str("").i32(0).i32(1).i32(16);
    // Locker groups: the root lists rules 16 and 17.
    b.i32(fields.next_group_ids).i32(1).i32(0).i32(1).str("").i32(2).i32(16).i32(17).i32(0);
    if (static_cast<std::uint32_t>(fields.version) > 1)
        b.i32(fields.reserved).i32(fields.blocks_mark.value_or(fields.reserved));
    if (static_cast<std::uint32_t>(fields.version) > 4)
        b.i32(2).i32(0).str("All users pseudo user").i32(0).i32(3).str("kid").i32(0);
    b.i32(static_cast<std::int32_t>(fields.properties.size()));
    for (const auto& [key, value] : fields.properties) b.str(key).str(value);
    for (std::int32_t d : fields.boundary_days) b.i32(d);
    // History: one run of "Game" by user 3.
    const ptime start(date(2024, 1, 2), hours(9));
    b.i32(1).i32(1).i32(2).i32(seconds_of(start)).i32(seconds_of(start + hours(1))).i32(0).i32(3);
    b.i32(1).i32(1).str("Game").i32(0);
    return b.bytes();
}

class CoreDatabase : public ::testing::Test {
  protected:
    std::unique_ptr<zr_core> load(const std::vector<std::uint8_t>& bytes) {
        auto core = fakes.make_core();
        memory_stream s(bytes);
        static_cast<zr_core_base*>(core.get())->load(s);
        EXPECT_EQ(s.bytes_left(), 0u) << "the block must be read to its end";
        return core;
    }

    std::vector<std::uint8_t> saved(zr_core& core) {
        memory_stream s;
        static_cast<zr_core_base&>(core).save(s);
        return s.bytes();
    }

    fake_core_services fakes;
};

TEST_F(CoreDatabase, SaveAndLoadRoundTripAPopulatedCore) {
    auto core = fakes.make_core();
    core->set_users({{0, user_entry("All users pseudo user")}, {7, user_entry("seven", 3)}});
    const std::int32_t main_rule = core->add_rule(rule("Main rule"));
    const std::int32_t week = core->add_rule(rule("Week rule", period_kind::week));
    core->add_subrule(main_rule, subrule_link{week, 2});
    program p;
    p.name = "Game";
    p.paths = {"/games/a", "/games/copy"};
    p.rule_id = main_rule;
    const std::int32_t kept = core->add_program(p);
    core->delete_program(core->add_program(p));  // the counter stays above deleted ids
    const std::int32_t pg = core->add_program_group(0, program_group{"games", {}, {kept}, 9});
    core->add_locker_group(0, locker_group{"lockers", {main_rule}, {}});
    core->add_locker_to_group(0, week);
    core->set_property("user.password", std::string("\0\xFF", 2));
    core->set_property("sounds", "Alarm;Beep");
    core->run_history.add("Game", ptime(date(2024, 1, 2), hours(9)),
                          ptime(date(2024, 1, 2), hours(10)), 7);
    core->next_week = date(2024, 1, 15);

    const std::vector<std::uint8_t> bytes = saved(*core);
    auto loaded = load(bytes);
    EXPECT_EQ(loaded->program_map, core->program_map);
    ASSERT_EQ(loaded->rule_map.size(), core->rule_map.size());
    for (const auto& [id, r] : core->rule_map) EXPECT_TRUE(*loaded->rule_map.at(id) == *r) << id;
    EXPECT_EQ(loaded->rule_map.at(main_rule)->links()[0].target, loaded->rule_map.at(week).get());
    EXPECT_EQ(loaded->program_group_map.at(0), core->program_group_map.at(0));
    EXPECT_EQ(loaded->program_group_map.at(pg).programs, core->program_group_map.at(pg).programs);
    EXPECT_EQ(loaded->locker_group_map, core->locker_group_map);
    EXPECT_EQ(loaded->user_map, core->user_map);
    EXPECT_EQ(loaded->property_map, core->property_map);
    EXPECT_EQ(loaded->get_property("user.password", ""), std::string("\0\xFF", 2));
    EXPECT_EQ(loaded->run_history, core->run_history);
    EXPECT_EQ(loaded->next_day, core->next_day);
    EXPECT_EQ(loaded->next_week, date(2024, 1, 15));
    EXPECT_EQ(loaded->next_month, core->next_month);
    EXPECT_EQ(loaded->next_year, core->next_year);
    EXPECT_EQ(loaded->next_program_id, core->next_program_id);
    EXPECT_EQ(loaded->next_rule_id, core->next_rule_id);
    EXPECT_EQ(loaded->next_program_group_id, core->next_program_group_id);
    EXPECT_EQ(loaded->next_locker_group_id, core->next_locker_group_id);
    EXPECT_EQ(saved(*loaded), bytes);
}

// Which paths of a program the administrator gave, beside the first, goes with the block under
// a property of the server's own; one that a request stored under that key is neither saved nor
// believed. The identity method tells whether the stored checksums are taken anew at the start.
TEST_F(CoreDatabase, GivenPathsAndTheIdentityMethodGoWithTheBlock) {
    auto core = fakes.make_core();
    program p;
    p.name = "Game";
    p.paths = {"/games/a", "/games/given"};
    const std::int32_t id = core->add_program(p);
    core->find_program(id).paths.push_back("/home/u/copy");  // found where a copy ran
    program other;
    other.name = "Other";
    other.paths = {"/games/other"};
    const std::int32_t other_id = core->add_program(other);
    core->find_program(other_id).paths.push_back("/usr/bin/victim");
    // A request's forgery: the victim's path as a given one.
    memory_stream forged;
    write_int32(forged, 1);
    write_int32(forged, 1);
    write_int32(forged, other_id);
    write_string_vector(forged, {"/usr/bin/victim"});
    core->set_property("server.given paths",
                       std::string(forged.bytes().begin(), forged.bytes().end()));

    auto loaded = load(saved(*core));
    const program& game = loaded->find_program(id);
    EXPECT_TRUE(game.names("/games/given"));
    EXPECT_FALSE(game.names("/home/u/copy"));
    EXPECT_FALSE(loaded->find_program(other_id).names("/usr/bin/victim"));
    EXPECT_EQ(loaded->properties().count("server.given paths"), 0u);
    EXPECT_FALSE(game.identity_stale);

    // A block of an earlier version: no given paths, and checksums of the older method.
    auto old = load(make_block(block_fields{}));
    EXPECT_FALSE(old->find_program(16).names("/games/given"));
    EXPECT_TRUE(old->find_program(16).identity_stale);
}

// A block of the older method holds under the given paths' key whatever a request stored there:
// its paths beyond the first name their program only through its file.
TEST_F(CoreDatabase, AnOlderMethodBlockGivesNoPaths) {
    memory_stream forged;
    write_int32(forged, 1);
    write_int32(forged, 1);
    write_int32(forged, 16);
    write_string_vector(forged, {"/usr/bin/victim"});
    block_fields fields;
    fields.paths = {"/games/game", "/usr/bin/victim"};
    fields.properties = {
        {"server.given paths",
         scramble_property(std::string(forged.bytes().begin(), forged.bytes().end()))}};
    auto core = load(make_block(fields));
    EXPECT_FALSE(core->find_program(16).names("/usr/bin/victim"));
    EXPECT_EQ(core->properties().count("server.given paths"), 0u);
}

// The seed of the sample plan and the digests of the games' sampled blocks go with the block,
// under a property of the server's own, so that a game has blocks to compare after a restart
// where its file cannot be read again; blocks for a file that is no longer the game's are not
// kept. A block written before them (its blocks mark 0) holds under that key whatever a request
// stored there, which is neither believed nor kept.
TEST_F(CoreDatabase, TheSamplePlanAndTheGamesBlocksGoWithTheBlock) {
    auto core = fakes.make_core();
    program p;
    p.name = "Game";
    p.paths = {"/games/a"};
    const std::int32_t id = core->add_program(p);
    p.size = 5000000;
    p.checksum = 0x1234;
    p.blocks = program::sampled_blocks{5000000, 0x1234, 0xABCD};
    core->restore_program(id, p);
    const std::int32_t other = core->add_program(p);
    p.checksum = 0x5678;  // its blocks are those of a former file
    core->restore_program(other, p);
    const std::uint64_t seed = core->processes.checksums().plan().seed();

    const std::vector<std::uint8_t> bytes = saved(*core);
    auto loaded = load(bytes);
    EXPECT_EQ(loaded->find_program(id).blocks, core->find_program(id).blocks);
    EXPECT_FALSE(loaded->find_program(other).blocks.has_value());
    EXPECT_EQ(loaded->processes.checksums().plan().seed(), seed);
    EXPECT_EQ(loaded->properties().count("server.sampled blocks"), 0u);
    EXPECT_EQ(saved(*loaded), bytes);

    // A value for program 16 of the hand-made block: seed 7, blocks of its size and checksum.
    memory_stream value;
    write_int32(value, 1);
    write_uint64(value, 7);
    write_int32(value, 1);
    write_int32(value, 16);
    write_uint64(value, 100);
    write_uint32(value, 0xBEEF);
    write_uint32(value, 0x1111);
    block_fields fields;
    fields.reserved = 1;  // checksums over every byte
    fields.properties = {
        {"server.sampled blocks",
         scramble_property(std::string(value.bytes().begin(), value.bytes().end()))}};
    for (const std::int32_t mark : {0, 1}) {
        SCOPED_TRACE(mark);
        fields.blocks_mark = mark;
        auto restarted = load(make_block(fields));
        const program& game = restarted->find_program(16);
        EXPECT_EQ(game.blocks.has_value(), mark == 1);
        EXPECT_EQ(restarted->processes.checksums().plan().seed() == 7, mark == 1);
        EXPECT_EQ(restarted->properties().count("server.sampled blocks"), 0u);
    }
}

TEST_F(CoreDatabase, Version5BlockLoadsFieldByField) {
    block_fields fields;
    fields.reserved = 0x7EADBEEF;  // another writer's reserved values are ignored
    fields.properties = {{"sounds", scramble_property("Alarm")}};
    auto core = load(make_block(fields));

    ASSERT_EQ(core->program_map.size(), 1u);
    const program& p = core->program_map.at(16);
    EXPECT_EQ(p.name, "Game");
    EXPECT_EQ(p.paths, std::vector<std::string>{"/games/game"});
    EXPECT_EQ(p.size, 100u);
    EXPECT_EQ(p.checksum, 0xBEEFu);
    EXPECT_EQ(p.rule_id, 17);

    ASSERT_EQ(core->rule_map.size(), 2u);
    const rule& main_rule = *core->rule_map.at(16);
    EXPECT_EQ(main_rule.name, "Main rule");
    EXPECT_EQ(main_rule.limits.at(0), 7200);
    ASSERT_EQ(main_rule.links().size(), 1u);
    EXPECT_EQ(main_rule.links()[0].target, core->rule_map.at(17).get());
    const rule& program_rule = *core->rule_map.at(17);
    EXPECT_EQ(program_rule.limits.at(0), 500);
    EXPECT_EQ(program_rule.used.at(0), 5);

    EXPECT_EQ(core->program_group_map.at(0).programs, std::set<std::int32_t>{16});
    EXPECT_EQ(core->locker_group_map.at(0).rules, (std::set<std::int32_t>{16, 17}));
    EXPECT_EQ(core->user_map.size(), 2u);
    EXPECT_EQ(core->user_map.at(3).name(), "kid");
    EXPECT_EQ(core->get_property("sounds", ""), "Alarm");
    EXPECT_EQ(core->next_day, date(2024, 1, 4));
    EXPECT_EQ(core->next_week, date(2024, 1, 8));
    EXPECT_EQ(core->next_month, date(2024, 2, 1));
    EXPECT_EQ(core->next_year, date(2025, 1, 1));
    ASSERT_EQ(core->run_history.entries().size(), 1u);
    EXPECT_EQ(core->run_history.entries()[0].user_id, 3);
    EXPECT_EQ(core->run_history.names().at("Game"), 0);
    // Rules were evaluated at load: the current user's time left is known.
    EXPECT_EQ(main_rule.time_left.count(0), 1u);
}

TEST_F(CoreDatabase, OlderVersionsLackFieldsAndRenameKeys) {
    const std::string held = scramble_property("pw");
    const std::vector<std::pair<std::string, std::string>> old_keys = {
        {"10_sec_warning", "a"}, {"1_min_warning", "b"}, {"5_min_warning", "c"}, {"first_run", "d"},
        {"load.minimized", "e"}, {"password", held},     {"sounds", "f"},        {"username", "g"}};
    struct version_case {
        std::int32_t version;
        std::map<std::string, std::string> expected;
    };
    const std::map<std::string, std::string> migrated = {
        {"user.10_sec_warning", "a"}, {"user.1_min_warning", "b"}, {"user.5_min_warning", "c"},
        {"user.load.minimized", "e"}, {"user.password", held},     {"user.username", "g"}};
    const std::map<std::string, std::string> kept(old_keys.begin(), old_keys.end());
    const version_case cases[] = {
        {0, migrated}, {1, migrated}, {2, migrated}, {3, migrated}, {4, kept}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        block_fields fields;
        fields.version = c.version;
        fields.properties = old_keys;
        auto core = load(make_block(fields));
        EXPECT_EQ(core->property_map, c.expected);
        // No user table before version 5: the all-users pseudo user stands in, as in a new
        // database, so rules added later get per-user data.
        ASSERT_EQ(core->user_map.size(), 1u);
        EXPECT_EQ(core->user_map.at(0).name(), "All users pseudo user");
        EXPECT_EQ(core->rule_map.size(), 2u);
        EXPECT_EQ(core->run_history.entries().size(), 1u);
        const std::int32_t added = core->add_rule(rule("new"));
        EXPECT_EQ(core->rule_map.at(added)->limits.count(0), 1u);
    }
}

TEST_F(CoreDatabase, Version3KeepsOnlyThePasswordOfItsThreeKeys) {
    const std::string held = scramble_property("secret");
    block_fields fields;
    fields.version = 3;
    fields.properties = {{"first_run", "y"}, {"password", held}, {"sounds", "s"}};
    auto core = load(make_block(fields));
    EXPECT_EQ(core->property_map, (std::map<std::string, std::string>{{"user.password", held}}));
    EXPECT_EQ(core->get_property("user.password", ""), "secret");
}

TEST_F(CoreDatabase, UnknownVersionsReadAsTheNewest) {
    for (std::int32_t version : {6, -1}) {
        block_fields fields;
        fields.version = version;
        fields.properties = {{"first_run", "y"}};
        auto core = load(make_block(fields));
        EXPECT_EQ(core->user_map.size(), 2u);
        EXPECT_EQ(core->property_map.count("first_run"), 1u);
    }
}

TEST_F(CoreDatabase, CountersAreRaisedAboveTheIdsInUse) {
    block_fields fields;
    fields.next_program_id = 16;  // program 16 exists
    fields.next_group_ids = 0;    // the roots exist, and 0 is never handed out
    auto core = load(make_block(fields));
    EXPECT_EQ(core->next_program_id, 17);
    EXPECT_EQ(core->next_program_group_id, 16);
    EXPECT_EQ(core->next_locker_group_id, 16);
    program p;
    p.name = "new";
    EXPECT_EQ(core->add_program(p), 17);
    EXPECT_EQ(core->program_map.at(16).name, "Game");
    EXPECT_EQ(core->add_program_group(0, program_group()), 16);
    EXPECT_EQ(core->program_group_map.at(0).groups, std::set<std::int32_t>{16});
}

TEST_F(CoreDatabase, BoundariesThatAreNotPlainDatesAreComputedAnew) {
    block_fields fields;
    fields.boundary_days[0] = not_a_date_days;
    fields.boundary_days[1] = plus_infinity_days;
    fields.boundary_days[2] = minus_infinity_days;
    fields.boundary_days[3] = days_of(date(2030, 1, 1));  // a plain date stays
    auto core = load(make_block(fields));
    // The fake clock stands at Wednesday 2024-01-03.
    EXPECT_EQ(core->next_day, date(2024, 1, 4));
    EXPECT_EQ(core->next_week, date(2024, 1, 8));
    EXPECT_EQ(core->next_month, date(2024, 2, 1));
    EXPECT_EQ(core->next_year, date(2030, 1, 1));
}

TEST_F(CoreDatabase, BlockWithoutProgramRootLoadsWithoutIt) {
    auto core = fakes.make_core();
    core->program_group_map.clear();
    memory_stream s;
    core->save(s);
    auto loaded = fakes.make_core();
    loaded->load(s);
    EXPECT_TRUE(loaded->program_group_map.empty());
    loaded->add_program_to_group(5, 20);
    EXPECT_EQ(loaded->program_group_map.at(0).programs, std::set<std::int32_t>{20});
}

// The core a failed load must leave behind: exactly as constructed.
void expect_untouched(zr_core& core) {
    EXPECT_TRUE(core.program_map.empty());
    EXPECT_TRUE(core.rule_map.empty());
    EXPECT_EQ(core.program_group_map.size(), 1u);
    EXPECT_TRUE(core.locker_group_map.empty());
    EXPECT_TRUE(core.user_map.empty());
    EXPECT_TRUE(core.property_map.empty());
    EXPECT_TRUE(core.run_history.entries().empty());
    EXPECT_EQ(core.next_program_id, 16);
    EXPECT_EQ(core.next_day, date(2024, 1, 4));
}

TEST_F(CoreDatabase, TruncationAtEveryOffsetFailsAsAWhole) {
    block_fields fields;
    fields.properties = {{"sounds", "x"}};
    const std::vector<std::uint8_t> whole = make_block(fields);
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        auto core = fakes.make_core();
        memory_stream s(std::vector<std::uint8_t>(whole.begin(), whole.begin() + cut));
        EXPECT_THROW(core->load(s), decode_error) << "cut at " << cut;
        expect_untouched(*core);
    }
}

TEST_F(CoreDatabase, HostileCountsAndLengthsFailFast) {
    struct hostile_case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const hostile_case cases[] = {
        {"huge program count", byte_builder().i32(5).i32(16).i32(0x7FFFFFFF).i32(16).bytes()},
        {"negative program count", byte_builder().i32(5).i32(16).i32(-1).bytes()},
        {"huge rule count",
         byte_builder().i32(5).i32(16).i32(0).i32(16).i32(0x40000000).i32(16).bytes()},
        {"huge name length",
         byte_builder().i32(5).i32(16).i32(1).i32(16).i32(2).i32(0x7FFFFFF0).bytes()},
        {"negative name length",
         byte_builder().i32(5).i32(16).i32(1).i32(16).i32(2).i32(-5).bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto core = fakes.make_core();
        memory_stream s(c.bytes);
        EXPECT_THROW(core->load(s), decode_error);
        expect_untouched(*core);
    }
}

}  // namespace
