// The core's construction and its program and rule operations.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/crc32.h"
#include "core_fixture.h"
#include "platform/file.h"

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::ptime;

namespace {

struct boundary_case {
    date today;
    date day, week, month, year;
};

TEST(CoreConstruction, BoundariesFollowTheClocksDate) {
    const boundary_case cases[] = {
        // A Monday: the next week starts seven days later, not today.
        {date(2024, 1, 1), date(2024, 1, 2), date(2024, 1, 8), date(2024, 2, 1), date(2025, 1, 1)},
        // A Sunday: the next Monday is tomorrow.
        {date(2024, 1, 7), date(2024, 1, 8), date(2024, 1, 8), date(2024, 2, 1), date(2025, 1, 1)},
        // The 31st of a month.
        {date(2024, 1, 31), date(2024, 2, 1), date(2024, 2, 5), date(2024, 2, 1), date(2025, 1, 1)},
        // A leap day.
        {date(2024, 2, 29), date(2024, 3, 1), date(2024, 3, 4), date(2024, 3, 1), date(2025, 1, 1)},
        // The last day of a year.
        {date(2024, 12, 31), date(2025, 1, 1), date(2025, 1, 6), date(2025, 1, 1),
         date(2025, 1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(boost::gregorian::to_simple_string(c.today));
        fake_core_services fakes(ptime(c.today, hours(23)));
        auto core = fakes.make_core();
        EXPECT_EQ(core->next_day, c.day);
        EXPECT_EQ(core->next_week, c.week);
        EXPECT_EQ(core->next_month, c.month);
        EXPECT_EQ(core->next_year, c.year);
        EXPECT_EQ(core->previous_pass_time, ptime(c.today, hours(23)));
    }
}

TEST(CoreConstruction, NewCoreHoldsOnlyAnEmptyProgramRoot) {
    fake_core_services fakes;
    auto core = fakes.make_core();
    ASSERT_EQ(core->program_group_map.size(), 1u);
    const program_group& root = core->program_group_map.at(0);
    EXPECT_TRUE(root.name.empty());
    EXPECT_TRUE(root.groups.empty());
    EXPECT_TRUE(root.programs.empty());
    EXPECT_TRUE(core->locker_group_map.empty());
    EXPECT_EQ(core->current_user(), 0);
    EXPECT_EQ(core->evaluation_counter, 0u);
}

TEST(CoreConstruction, RequiresAllServices) {
    fake_core_services fakes;
    core_services partial = fakes.services();
    partial.processes.reset();
    EXPECT_THROW(zr_core{partial}, std::invalid_argument);
}

class CoreRecords : public ::testing::Test {
  protected:
    program named(const std::string& name) {
        program p;
        p.name = name;
        return p;
    }

    fake_core_services fakes;
    std::unique_ptr<zr_core> core = fakes.make_core();
};

TEST_F(CoreRecords, IdsStartAt16AndAreNeverReused) {
    EXPECT_EQ(core->add_program(named("a")), 16);
    EXPECT_EQ(core->add_program(named("b")), 17);
    core->delete_program(17);
    EXPECT_EQ(core->add_program(named("c")), 18);
    EXPECT_EQ(core->add_rule(rule("r")), 16);
    core->delete_rule(16);
    EXPECT_EQ(core->add_rule(rule("s")), 17);
    EXPECT_EQ(core->add_program_group(0, program_group()), 16);
    EXPECT_EQ(core->add_locker_group(0, locker_group()), 16);
}

TEST_F(CoreRecords, AddNeverHandsOutAnIdThatIsTaken) {
    // set_program may store under any id, the counter's next one included.
    core->set_program(16, named("chosen"));
    const std::int32_t id = core->add_program(named("added"));
    EXPECT_EQ(id, 17);
    EXPECT_EQ(core->find_program(16).name, "chosen");
    EXPECT_EQ(core->find_program(17).name, "added");
}

TEST_F(CoreRecords, ExhaustedIdSpaceIsAnErrorNotAWrap) {
    core->next_program_id = std::numeric_limits<std::int32_t>::max();
    EXPECT_THROW(core->add_program(named("x")), std::runtime_error);
    EXPECT_EQ(core->get_programs_count(), 0);
}

TEST_F(CoreRecords, FindProgramThrowsNotFound) {
    EXPECT_THROW(core->find_program(99), not_found);
    const std::int32_t id = core->add_program(named("a"));
    core->find_program(id).name = "renamed";
    EXPECT_EQ(core->get_all_programs().at(id).name, "renamed");
}

// The size and checksum of a program are the server's, taken from the file at its first path:
// a record sent back with another file's identity (the client sends back what it was given)
// changes nothing while the file stays, a new first path takes its own file's, and a save of the
// same path takes the file now there, but for one that cannot be read.
TEST_F(CoreRecords, SetProgramTakesTheIdentityFromTheFileAtItsFirstPath) {
    const std::string folder =
        ::testing::TempDir() + "pladorn-set-program-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/a", std::ios::binary) << "file A";
    std::ofstream(folder + "/b", std::ios::binary) << "the file B";
    program p = named("game");
    p.paths = {folder + "/a"};
    const std::int32_t id = core->add_program(p);
    const program a = core->find_program(id);
    EXPECT_EQ(a.size, 6u);
    EXPECT_EQ(a.checksum, file_crc32(folder + "/a"));

    program sent = a;
    sent.size = 1234;
    sent.checksum = 0xABCD;
    sent.name = "renamed";
    core->set_program(id, sent);
    EXPECT_EQ(core->find_program(id).name, "renamed");
    EXPECT_EQ(core->find_program(id).size, a.size);
    EXPECT_EQ(core->find_program(id).checksum, a.checksum);

    sent.paths = {folder + "/b"};
    core->set_program(id, sent);
    EXPECT_EQ(core->find_program(id).size, 10u);
    EXPECT_EQ(core->find_program(id).checksum, file_crc32(folder + "/b"));

    std::ofstream(folder + "/b", std::ios::binary | std::ios::trunc) << "B, updated";
    core->set_program(id, sent);
    const program updated = core->find_program(id);
    EXPECT_EQ(updated.checksum, file_crc32(folder + "/b"));
    std::filesystem::remove(folder + "/b");
    core->set_program(id, sent);
    EXPECT_EQ(core->find_program(id).checksum, updated.checksum);

    // A new record at a path without a file: no identity, never a match.
    sent.paths = {folder + "/missing"};
    core->set_program(40, sent);
    EXPECT_FALSE(core->find_program(40).has_identity());
    std::filesystem::remove_all(folder);
}

// A database of the older method holds checksums of the bytes before the first 0x1A, taken anew
// at the first start where only the server's user can change the path. Where others can change
// it, no file is taken, not even one with the stored size and the older checksum (whoever put it
// there may have made any bytes follow the first 0x1A): the program waits for the
// administrator, which the log says once, whatever file is put there after.
TEST_F(CoreRecords, AnOlderChecksumIsNeverTakenAnewWhereOthersCanChangeThePath) {
    namespace fs = std::filesystem;
    const std::string folder =
        ::testing::TempDir() + "pladorn-older-checksum-" + std::to_string(::getpid());
    const std::string open = folder + "/open";
    const std::string own = folder + "/own";
    const fs::perms readable = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
    fs::create_directories(open);
    fs::create_directories(own);
    fs::permissions(folder, readable);
    fs::permissions(own, readable);
    fs::permissions(open, fs::perms::all);
    const std::string game = std::string("MZ\r\nhead\x1A") + "tail of the game";
    const std::uint32_t older = crc32_buffer(file_crc32_seed, "MZ\nhead", 7);
    struct older_case {
        const char* what;
        std::string path;
        std::string contents;
        bool taken;
    };
    const older_case cases[] = {
        {"the same file, others can change the path", open + "/same", game, false},
        {"another file of its size, others can change the path", open + "/other",
         std::string("MZ\r\nHEAD\x1A") + "tail of the game", false},
        {"its text before 0x1A at another size, others can change the path", open + "/longer",
         game + "!", false},
        {"another file, only the server's user can change the path", own + "/other", "other", true},
    };
    log_capture log;
    std::int32_t id = 16;
    for (const older_case& c : cases) {
        std::ofstream(c.path, std::ios::binary) << c.contents;
        program p = named(c.what);
        p.paths = {c.path};
        p.size = static_cast<std::uint32_t>(game.size());
        p.checksum = older;
        p.identity_stale = true;
        core->restore_program(id++, p);
    }
    core->take_identities_at_start();
    id = 16;
    for (const older_case& c : cases) {
        SCOPED_TRACE(c.what);
        const program& p = core->find_program(id++);
        EXPECT_FALSE(p.identity_stale);
        EXPECT_EQ(p.has_identity(), c.taken);
        if (c.taken) {
            EXPECT_EQ(p.checksum, file_crc32(c.path));
        }
    }

    // Whoever can write there puts the game's file in place of the other one.
    std::ofstream(open + "/other.new", std::ios::binary) << game;
    fs::rename(open + "/other.new", open + "/other");
    fakes.clock->advance(boost::posix_time::seconds(2));
    core->scan_processes();
    EXPECT_FALSE(core->find_program(17).has_identity());
    const std::string text = log.text();
    std::size_t lines = 0;
    for (auto at = text.find("is not taken as its file"); at != std::string::npos;
         at = text.find("is not taken as its file", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << text;
    EXPECT_NE(text.find("Program the same file, others can change the path: its checksum was "
                        "taken by an older method, and the file at " +
                        open +
                        "/same is not taken as its file, as others can change that path; "
                        "its copies are not recognised until the administrator makes sure "
                        "that the file at that path is the game and saves the program "
                        "again"),
              std::string::npos)
        << text;
    fs::remove_all(folder);
}

// The administrator's word takes the file at a path that others can change, whoever put it
// there: the log names the file taken, its owner, and the file it replaces, so that the
// administrator can tell whether it is the game. At a path only the server's user can change,
// the usual line says which file the program is known by.
TEST_F(CoreRecords, ASaveWhereOthersCanChangeThePathNamesTheFileTakenAndTheOneItReplaces) {
    namespace fs = std::filesystem;
    const std::string folder = ::testing::TempDir() + "pladorn-word-" + std::to_string(::getpid());
    const std::string open = folder + "/open";
    fs::create_directories(open);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(open, fs::perms::all);
    const std::string path = open + "/game";
    std::ofstream(path, std::ios::binary) << "the game";
    const uid_t me = ::geteuid();
    const std::string owner = "owned by " +
                              platform::user_name(me).value_or("user " + std::to_string(me)) +
                              " (uid " + std::to_string(me) + ")";
    const auto hex = [](std::uint32_t value) {
        char text[9];
        std::snprintf(text, sizeof(text), "%08X", value);
        return std::string(text);
    };
    const std::uint32_t first = file_crc32(path);

    log_capture log;
    program p = named("Game");
    p.paths = {path};
    const std::int32_t id = core->add_program(p);
    EXPECT_NE(log.text().find("Program Game is known by the file at " + path +
                              " on the administrator's word, though others can change that path: "
                              "8 bytes, checksum " +
                              hex(first) + ", " + owner + "; it had no file before"),
              std::string::npos)
        << log.text();

    // Whoever can write there puts another program in its place; the administrator saves.
    std::ofstream(path + ".new", std::ios::binary) << "another program";
    fs::rename(path + ".new", path);
    core->set_program(id, core->find_program(id));
    EXPECT_EQ(core->find_program(id).checksum, file_crc32(path));
    EXPECT_NE(log.text().find("Program Game is known by the file at " + path +
                              " on the administrator's word, though others can change that path: "
                              "15 bytes, checksum " +
                              hex(file_crc32(path)) + ", " + owner +
                              "; it replaces the file of 8 bytes, checksum " + hex(first)),
              std::string::npos)
        << log.text();
    fs::remove_all(folder);
}

// A path beyond the first names the program whatever runs there only where the administrator
// gave it; one that the program lists as found where a copy ran stays a copy's path when the
// record comes back with it, and the undo puts back exactly what was kept.
TEST_F(CoreRecords, OnlyGivenPathsNameTheProgram) {
    program p = named("game");
    p.paths = {"/games/game", "/games/also"};
    const std::int32_t id = core->add_program(p);
    EXPECT_TRUE(core->find_program(id).names("/games/game"));
    EXPECT_TRUE(core->find_program(id).names("/games/also"));
    core->find_program(id).paths.push_back("/home/u/copy");  // as the scan adds a copy's path
    EXPECT_FALSE(core->find_program(id).names("/home/u/copy"));

    program sent = core->find_program(id);
    sent.paths.push_back("/games/new");
    core->set_program(id, sent);
    const program& stored = core->find_program(id);
    EXPECT_TRUE(stored.names("/games/also"));
    EXPECT_TRUE(stored.names("/games/new"));
    EXPECT_FALSE(stored.names("/home/u/copy"));

    program kept = stored;
    kept.given_paths.clear();
    core->restore_program(id, kept);
    EXPECT_FALSE(core->find_program(id).names("/games/also"));
}

TEST_F(CoreRecords, DeleteProgramLeavesEveryGroupAndTheRunningSet) {
    const std::int32_t id = core->add_program(named("a"));
    const std::int32_t g1 = core->add_program_group(0, program_group());
    const std::int32_t g2 = core->add_program_group(0, program_group());
    core->add_program_to_group(g1, id);
    core->add_program_to_group(g2, id);
    core->running_programs[id] = fakes.clock->now();

    core->delete_program(id);
    EXPECT_EQ(core->get_programs_count(), 0);
    EXPECT_EQ(core->program_group_map.at(g1).programs.count(id), 0u);
    EXPECT_EQ(core->program_group_map.at(g2).programs.count(id), 0u);
    EXPECT_TRUE(core->running_programs.empty());
}

TEST_F(CoreRecords, DeleteOfAnAbsentProgramChangesNothing) {
    core->add_program_to_group(0, 55);
    core->running_programs[55] = fakes.clock->now();
    core->delete_program(55);
    EXPECT_EQ(core->program_group_map.at(0).programs.count(55), 1u);
    EXPECT_EQ(core->running_programs.count(55), 1u);
}

TEST_F(CoreRecords, AddRuleGivesEveryUserTheDataOfUser0) {
    core->set_users({{0, user_entry("All users pseudo user")}, {5, user_entry("five")}});
    rule r("R");
    r.limits = {{0, 7200}, {5, 60}};
    r.used = {{0, 100}, {5, 50}};
    r.intervals = {time_interval(hours(8), hours(10), "", 0)};
    const std::int32_t id = core->add_rule(r);
    const rule& stored = *core->rule_map.at(id);
    EXPECT_EQ(stored.limits, (std::map<std::int32_t, std::int32_t>{{0, 7200}, {5, 7200}}));
    EXPECT_EQ(stored.used, (std::map<std::int32_t, std::int32_t>{{0, 0}, {5, 0}}));
    ASSERT_EQ(stored.intervals.size(), 2u);
    EXPECT_EQ(stored.intervals[1].user, 5);
    EXPECT_EQ(stored.intervals[1].start, hours(8));
}

TEST_F(CoreRecords, AddRuleWithoutUsersDropsAllPerUserData) {
    const std::int32_t id = core->add_rule(rule("R"));
    const rule& stored = *core->rule_map.at(id);
    // The sent limit of 3650 days is gone; only the zero entries that the evaluation for the
    // current user creates remain.
    const std::map<std::int32_t, std::int32_t> zero_for_current = {{0, 0}};
    EXPECT_EQ(stored.limits, zero_for_current);
    EXPECT_EQ(stored.used, zero_for_current);
    EXPECT_TRUE(stored.intervals.empty());
    EXPECT_EQ(stored.name, "R");
}

TEST_F(CoreRecords, SetRuleKeepsPerUserDataAndResolvesLinks) {
    core->set_users({{0, user_entry("all")}});
    const std::int32_t a = core->add_rule(rule("A"));
    const std::int32_t b = core->add_rule(rule("B"));
    rule changed("A2");
    changed.limits = {{0, 10}, {9, 20}};
    changed.add_subrule(b, 1);
    changed.add_subrule(999, 1);  // names no rule: stays unresolved
    core->set_rule(a, changed);
    const rule& stored = *core->rule_map.at(a);
    EXPECT_EQ(stored.name, "A2");
    EXPECT_EQ(stored.limits, changed.limits);
    ASSERT_EQ(stored.links().size(), 2u);
    EXPECT_EQ(stored.links()[0].target, core->rule_map.at(b).get());
    EXPECT_EQ(stored.links()[1].target, nullptr);
    EXPECT_EQ(core->rule_map.count(999), 0u);

    core->set_rule(777, changed);  // absent: nothing happens
    EXPECT_EQ(core->rule_map.count(777), 0u);
}

TEST_F(CoreRecords, SubruleEditsResolveAndIgnoreAbsentRules) {
    const std::int32_t a = core->add_rule(rule("A"));
    const std::int32_t b = core->add_rule(rule("B"));
    const std::int32_t c = core->add_rule(rule("C"));
    core->add_subrule(a, subrule_link{b, 1});
    ASSERT_EQ(core->rule_map.at(a)->links().size(), 1u);
    EXPECT_EQ(core->rule_map.at(a)->links()[0].target, core->rule_map.at(b).get());

    core->set_subrule(a, b, subrule_link{c, 3});
    EXPECT_EQ(core->rule_map.at(a)->links()[0].rule_id, c);
    EXPECT_EQ(core->rule_map.at(a)->links()[0].factor, 3);
    EXPECT_EQ(core->rule_map.at(a)->links()[0].target, core->rule_map.at(c).get());

    core->delete_subrule(a, c);
    EXPECT_TRUE(core->rule_map.at(a)->links().empty());

    core->add_subrule(404, subrule_link{a, 1});
    core->set_subrule(404, a, subrule_link{a, 1});
    core->delete_subrule(404, a);
    EXPECT_EQ(core->rule_map.count(404), 0u);
}

TEST_F(CoreRecords, DeleteRuleRemovesEveryLinkToIt) {
    const std::int32_t target = core->add_rule(rule("T"));
    std::vector<std::int32_t> parents;
    for (int i = 0; i < 3; ++i) {
        parents.push_back(core->add_rule(rule("P")));
        core->add_subrule(parents.back(), subrule_link{target, 1});
    }
    core->add_subrule(parents[0], subrule_link{target, 2});  // linked twice
    core->add_locker_to_group(0, target);
    program governed = named("g");
    governed.rule_id = target;
    const std::int32_t pid = core->add_program(governed);

    core->delete_rule(target);
    EXPECT_EQ(core->rule_map.count(target), 0u);
    for (std::int32_t p : parents) EXPECT_TRUE(core->rule_map.at(p)->links().empty());
    EXPECT_EQ(core->locker_group_map.at(0).rules.count(target), 0u);
    EXPECT_EQ(core->find_program(pid).rule_id, target);
    core->reevaluate_rules();  // must not reach the destroyed rule
}

TEST_F(CoreRecords, DeleteOfAnAbsentRuleOnlyTouchesTheLockerRoot) {
    core->delete_rule(31);
    ASSERT_EQ(core->locker_group_map.count(0), 1u);
    EXPECT_TRUE(core->locker_group_map.at(0).rules.empty());
}

}  // namespace
