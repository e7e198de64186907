// The proxy against the real server program on a temporary installation and its own port. A
// relay between the two records every request, so the tests can check what was sent.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "client/proxy/add_game.h"
#include "client/proxy/core_client.h"
#include "common/record_io.h"
#include "fake_server.h"
#include "server_session.h"

namespace {

// Each test gets a ServerSession: a running server, the connected stream, the CoreClient in core,
// and since_mark(), which gives the bytes the client sent since its last call.
class RealServer : public ::testing::Test, public ServerSession {};

TEST_F(RealServer, RulesAndTheCacheRules) {
    CoreClient& c = *core;
    ASSERT_TRUE(stream.is_connected());
    // A new database: no programs, the ten fixed rules, and the two root groups.
    EXPECT_EQ(c.program_count(), 0);
    EXPECT_EQ(c.rule_count(), 10);
    EXPECT_EQ(c.programgroup_count(), 1);
    EXPECT_EQ(c.lockergroup_count(), 1);
    ASSERT_NE(c.find_lockergroup(0), nullptr);
    EXPECT_EQ(c.find_lockergroup(0)->rules.count(19), 1u);
    // Called only to move the mark past the start-up requests, so that later checks see just what
    // follows.
    since_mark();

    // A complete cache sends nothing.
    EXPECT_TRUE(c.get_all_progs().empty());
    EXPECT_EQ(c.find_prog(16), nullptr);
    EXPECT_EQ(c.find_programgroup(7), nullptr);
    EXPECT_EQ(since_mark(), "");

    // An uncached rule is fetched once and then served from the cache; get_rule with true forces a
    // second fetch.
    ASSERT_NE(c.find_rule(19), nullptr);
    EXPECT_EQ(since_mark(), request_ids("get rule", {19}));
    EXPECT_NE(c.find_rule(19), nullptr);
    EXPECT_EQ(since_mark(), "");
    EXPECT_TRUE(c.get_rule(19, true));
    EXPECT_EQ(since_mark(), request_ids("get rule", {19}));
    // get_all_rules(false) fetches the list once, and the second call sends nothing. After the
    // full list is known, an unknown id such as 99 is answered without a request, while true
    // forces the list again.
    EXPECT_EQ(c.get_all_rules(false).size(), 10u);
    EXPECT_EQ(since_mark(), request("get all rules"));
    EXPECT_EQ(c.get_all_rules(false).size(), 10u);
    EXPECT_EQ(c.find_rule(99), nullptr);
    EXPECT_EQ(since_mark(), "");
    EXPECT_EQ(c.get_all_rules(true).size(), 10u);
    EXPECT_EQ(since_mark(), request("get all rules"));

    // Changes need the administrator login.
    rule monday = *c.find_rule(19);
    monday.limits[0] = 2 * 3600;
    EXPECT_FALSE(c.set_rule(19, monday));
    // The refused change leaves status 1, a wrong password leaves 2, and the cached rule keeps its
    // old limit.
    EXPECT_EQ(c.last_status(), 1);
    EXPECT_NE(c.find_rule(19)->limits.at(0), 2 * 3600);
    EXPECT_FALSE(c.auth(kLogin, "wrong"));
    EXPECT_EQ(c.last_status(), 2);
    ASSERT_TRUE(c.auth(kLogin, kPassword));
    EXPECT_TRUE(c.set_rule(19, monday));
    EXPECT_EQ(c.find_rule(19)->limits.at(0), 2 * 3600);
    // The forced refetch shows that the server stored the change, not only the cache.
    EXPECT_TRUE(c.get_rule(19, true));
    EXPECT_EQ(c.find_rule(19)->limits.at(0), 2 * 3600);

    // A rule of its own with links.
    const int32_t id = c.add_rule(rule("Extra", period_kind::week));
    ASSERT_GT(id, 25);
    EXPECT_EQ(c.rule_count(), 11);
    ASSERT_NE(c.find_rule(id), nullptr);
    // The link to subrule 16 is added, then replaced by a link to 18 with value 2; the refetch
    // shows one link, not two.
    EXPECT_TRUE(c.add_subrule(id, subrule_link{16, 1}));
    EXPECT_TRUE(c.set_subrule(id, 16, subrule_link{18, 2}));
    ASSERT_TRUE(c.get_rule(id, true));
    ASSERT_EQ(c.find_rule(id)->links().size(), 1u);
    EXPECT_EQ(c.find_rule(id)->links()[0], (subrule_link{18, 2}));
    EXPECT_TRUE(c.del_subrule(id, 18));
    // The cache drops the link without a refetch. A second delete fails with status 4.
    EXPECT_TRUE(c.find_rule(id)->links().empty());
    EXPECT_FALSE(c.del_subrule(id, 18));
    EXPECT_EQ(c.last_status(), 4);
    EXPECT_TRUE(c.del_rule(id));
    EXPECT_EQ(c.rule_count(), 10);
    EXPECT_EQ(c.find_rule(id), nullptr);

    // A reload empties the record caches and fetches the counts and root groups again.
    since_mark();
    // refresh_all sends exactly these six requests in this order and leaves the rule records
    // uncached until they are asked for again.
    c.refresh_all();
    EXPECT_TRUE(c.rules().empty());
    EXPECT_EQ(c.rule_count(), 10);
    EXPECT_EQ(since_mark(),
              request("get progs count") + request("get rules count") +
                  request("get programgroups count") + request("get lockergroups count") +
                  request_ids("get programgroup", {0}) + request_ids("get lockergroup", {0}));
    EXPECT_TRUE(c.logout());
    EXPECT_FALSE(c.set_rule(19, monday));
    // Calls refused by the server do not count as a lost connection.
    EXPECT_FALSE(c.connection_lost());
}

TEST_F(RealServer, AddingAndDeletingAGame) {
    const std::filesystem::path exe = server.installation().dir() + "/games/sol.exe";
    std::filesystem::create_directories(exe.parent_path());
    std::ofstream(exe, std::ios::binary) << "a solitaire game";
    // The game file lives under the first entry of dirs, so "%SystemRoot%\sol.exe" resolves to it;
    // the second entry does not exist.
    const game_dirs dirs{server.installation().dir() + "/games", "/nonexistent"};

    CoreClient& c = *core;
    ASSERT_TRUE(c.auth(kLogin, kPassword));
    since_mark();
    ASSERT_EQ(add_game_by_path(c, "%SystemRoot%\\sol.exe", "Solitaire", dirs).result,
              add_game_result::added);
    ASSERT_EQ(c.programs().size(), 1u);
    const int32_t program_id = c.programs().begin()->first;
    const program& stored = c.programs().begin()->second;
    const int32_t rule_id = stored.rule_id;
    // The cache holds the server's record: the size and checksum of the file, not zeros.
    EXPECT_EQ(stored.size, std::filesystem::file_size(exe));
    EXPECT_NE(stored.checksum, 0u);

    // The rule that add_game_by_path creates for each game, built here to compare its bytes.
    const rule own = added_game_rule();
    program sent;
    sent.name = "Solitaire";
    sent.add_path(exe.string());
    sent.rule_id = rule_id;
    // Adding a game takes six requests in order: add its rule, fetch it, put it in locker group 0,
    // link it to subrule 16 with 1, add the program with the resolved path, and fetch the program
    // back.
    EXPECT_EQ(since_mark(), request("add rule") + rule_bytes(own) +
                                request_ids("get rule", {rule_id}) +
                                request_ids("add locker to group", {0, rule_id}) +
                                request_ids("add subrule", {rule_id}) + bytes([](mstream& s) {
                                    write_subrule_link(s, subrule_link{16, 1});
                                }) +
                                request("add prog") + program_bytes(sent) +
                                request_ids("get prog", {program_id}));
    ASSERT_NE(c.find_rule(rule_id), nullptr);
    EXPECT_EQ(c.find_rule(rule_id)->find_subrule(16), 0u);
    ASSERT_NE(c.find_lockergroup(0), nullptr);
    EXPECT_EQ(c.find_lockergroup(0)->rules.count(rule_id), 1u);

    // The same file again, also through "..": refused without a request.
    since_mark();
    // The path through ".." names the same file and is caught from the cache before any request.
    EXPECT_EQ(add_game_by_path(c, (exe.parent_path() / ".." / "games" / "sol.exe").string(),
                               "Again", dirs)
                  .result,
              add_game_result::already_added);
    EXPECT_EQ(since_mark(), "");

    // A rename sends the server's size and checksum back.
    program renamed = stored;
    renamed.name = "Solitaire 2";
    EXPECT_TRUE(c.set_prog(program_id, renamed));
    // After a full reload the fetched record must equal the renamed one field for field.
    c.refresh_all();
    ASSERT_NE(c.find_prog(program_id), nullptr);
    EXPECT_EQ(*c.find_prog(program_id), renamed);

    // Deleting the program deletes its own rule as a second request.
    since_mark();
    ASSERT_TRUE(c.del_prog(program_id));
    EXPECT_EQ(since_mark(),
              request_ids("del prog", {program_id}) + request_ids("del rule", {rule_id}));
    EXPECT_EQ(c.program_count(), 0);
    EXPECT_EQ(c.find_rule(rule_id), nullptr);
    c.refresh_all();
    EXPECT_EQ(c.rule_count(), 10);
    EXPECT_EQ(c.find_lockergroup(0)->rules.count(rule_id), 0u);
    EXPECT_FALSE(c.connection_lost());
}

TEST_F(RealServer, TheWindowsGamesAddedAndRefusedAreCounted) {
    const std::string dir = server.installation().dir();
    for (const char* game : {"/win/system32/sol.exe", "/win/system32/freecell.exe",
                             "/progs/Windows NT/Pinball/PINBALL.EXE"}) {
        const std::filesystem::path exe = dir + game;
        std::filesystem::create_directories(exe.parent_path());
        std::ofstream(exe, std::ios::binary) << game;  // each its own contents
    }
    const game_dirs dirs{dir + "/win", dir + "/progs"};
    CoreClient& c = *core;

    // Without the login the server refuses each game that is there, and nothing is left over.
    windows_games_tally tally = add_windows_games(c, dirs);
    EXPECT_EQ(tally.added, 0);
    EXPECT_EQ(tally.missing, 4);
    EXPECT_EQ(tally.refused, 3);
    EXPECT_EQ(windows_games_message(tally), "Windows games added: 0\nRefused by the server: 3");
    c.refresh_all();
    EXPECT_EQ(c.program_count(), 0);
    EXPECT_EQ(c.rule_count(), 10);

    ASSERT_TRUE(c.auth(kLogin, kPassword));
    tally = add_windows_games(c, dirs);
    EXPECT_EQ(tally.added, 3);
    EXPECT_EQ(tally.refused, 0);
    EXPECT_EQ(windows_games_message(tally), "Windows games added: 3");
    EXPECT_EQ(c.program_count(), 3);

    // A second time every game is listed already.
    tally = add_windows_games(c, dirs);
    EXPECT_EQ(tally.added, 0);
    EXPECT_EQ(tally.listed, 3);
    EXPECT_EQ(windows_games_message(tally), "No Windows games were found to add");

    // Some added and some refused: both counts.
    tally = windows_games_tally{2, 4, 0, 1};
    EXPECT_EQ(windows_games_message(tally), "Windows games added: 2\nRefused by the server: 1");
}

TEST_F(RealServer, GroupCommandsKeepTheCacheTrue) {
    CoreClient& c = *core;
    ASSERT_TRUE(c.auth(kLogin, kPassword));
    program p;
    p.name = "Tool";
    p.add_path("/nonexistent/tool.exe");
    p.rule_id = 16;
    const int32_t pid = c.add_prog(p);
    ASSERT_GT(pid, 0);

    // Parent 99 does not exist, so the new group lands under the root group 0.
    const int32_t g = c.add_programgroup(99, program_group{"Puzzles", {}, {}, 0});
    ASSERT_GT(g, 0);
    EXPECT_EQ(c.programgroup_count(), 2);
    EXPECT_EQ(c.find_programgroup(0)->groups.count(g), 1u);  // parent 99 is missing
    EXPECT_TRUE(c.add_program_to_group(g, pid));
    EXPECT_EQ(c.find_programgroup(g)->programs.count(pid), 1u);
    // where_program gives the groups that hold the program, or nothing; an empty set stands in
    // when nothing comes back.
    EXPECT_EQ(c.where_program(pid).value_or(std::set<int32_t>{}).count(g), 1u);
    // The arguments are the source group, the target group and the program, as the checks after
    // the move show.
    EXPECT_TRUE(c.move_program_to_group(g, 0, pid));
    EXPECT_EQ(c.find_programgroup(g)->programs.count(pid), 0u);
    EXPECT_EQ(c.find_programgroup(0)->programs.count(pid), 1u);
    EXPECT_TRUE(c.add_program_to_group(g, pid));
    // Removing it from the root leaves it only in g.
    EXPECT_TRUE(c.del_program_from_group(0, pid));
    EXPECT_EQ(c.find_programgroup(0)->programs.count(pid), 0u);
    const int32_t g2 = c.add_programgroup(g, program_group{"Inner", {}, {}, 0});
    EXPECT_EQ(c.find_programgroup(g)->groups.count(g2), 1u);
    EXPECT_TRUE(c.move_programgroup_to_group(g, 0, g2));
    EXPECT_EQ(c.find_programgroup(0)->groups.count(g2), 1u);
    EXPECT_TRUE(c.set_programgroup(g2, program_group{"Renamed", {}, {}, 0}));
    EXPECT_EQ(c.find_programgroup(g2)->name, "Renamed");
    EXPECT_TRUE(c.del_programgroup(g));
    // Its program fell back to the root; the list is fetched whole again.
    EXPECT_EQ(c.get_all_programgroups().size(), 2u);
    EXPECT_EQ(c.find_programgroup(0)->programs.count(pid), 1u);

    const int32_t l = c.add_lockergroup(0, locker_group{"Limits", {}, {}});
    ASSERT_GT(l, 0);
    EXPECT_EQ(c.lockergroup_count(), 2);
    EXPECT_EQ(c.find_lockergroup(0)->groups.count(l), 1u);
    EXPECT_TRUE(c.add_locker_to_group(l, 16));
    EXPECT_EQ(c.find_lockergroup(l)->rules.count(16), 1u);
    EXPECT_TRUE(c.move_locker_to_group(l, 0, 16));
    EXPECT_EQ(c.find_lockergroup(l)->rules.count(16), 0u);
    EXPECT_TRUE(c.add_locker_to_group(l, 17));
    // A rule removed from a locker group falls back to the root group 0.
    EXPECT_TRUE(c.del_locker_from_group(l, 17));
    EXPECT_EQ(c.find_lockergroup(l)->rules.count(17), 0u);
    EXPECT_EQ(c.find_lockergroup(0)->rules.count(17), 1u);
    const int32_t l2 = c.add_lockergroup(l, locker_group{"Inner", {}, {}});
    EXPECT_TRUE(c.move_lockergroup_to_group(l, 0, l2));
    EXPECT_EQ(c.find_lockergroup(0)->groups.count(l2), 1u);
    EXPECT_TRUE(c.set_lockergroup(l2, locker_group{"Renamed", {}, {}}));
    EXPECT_EQ(c.find_lockergroup(l2)->name, "Renamed");
    EXPECT_TRUE(c.del_lockergroup(l));
    // Only the root and the moved "Inner" group remain.
    EXPECT_EQ(c.get_all_lockergroups().size(), 2u);
    EXPECT_FALSE(c.connection_lost());
}

TEST_F(RealServer, PropertiesUsersHistoryAndSounds) {
    CoreClient& c = *core;
    since_mark();
    // A missing key: the server stores the default and answers it.
    EXPECT_EQ(c.get_property("test.key", "first", false), "first");
    EXPECT_EQ(c.get_property("test.key", "other", false), "first");
    EXPECT_EQ(c.get_property("test.key", "other", true), "first");
    EXPECT_EQ(since_mark(), request("get property") + bytes([](mstream& s) {
                                write_string(s, "test.key");
                                write_string(s, "first");
                            }) + request("get property") +
                                bytes([](mstream& s) {
                                    write_string(s, "test.key");
                                    write_string(s, "other");
                                }));
    EXPECT_TRUE(c.set_property("test.key", "second"));
    // set_property updates what a cached read returns.
    EXPECT_EQ(c.get_property("test.key", "", true), "second");
    EXPECT_EQ(c.get_property("user.password", "", true), "");

    EXPECT_EQ(c.get_current_user(), 0);
    const user_map before = c.get_users();
    EXPECT_EQ(before.count(0), 1u);
    user_map table = before;
    table[1] = user_entry("kid");
    // Without the login set_users fails and the user table stays as it was.
    EXPECT_FALSE(c.set_users(table));
    EXPECT_EQ(c.get_users(), before);
    ASSERT_TRUE(c.auth(kLogin, kPassword));
    EXPECT_TRUE(c.set_users(table));
    since_mark();
    // After a successful set_users the table is served without a request.
    EXPECT_EQ(c.get_users(), table);
    EXPECT_EQ(since_mark(), "");
    // The rules were fetched again with their data for the new user.
    ASSERT_NE(c.find_rule(19), nullptr);
    // Rule 19 now carries a limit for the new user 1.
    EXPECT_EQ(c.find_rule(19)->limits.count(1), 1u);

    const boost::gregorian::date today = boost::gregorian::day_clock::local_day();
    EXPECT_TRUE(c.get_log(today, today).entries().empty());
    EXPECT_TRUE(c.clear_log());
    EXPECT_TRUE(c.play("<None>"));
    EXPECT_TRUE(c.logout());
    EXPECT_FALSE(c.clear_log());
    EXPECT_FALSE(c.connection_lost());
}

TEST_F(RealServer, ServerGoneMakesEveryCallFail) {
    CoreClient& c = *core;
    // Once the server is gone, calls give empty results instead of defaults: user 0, and "" rather
    // than the "y" default.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(c.get_current_user(), 0);
    EXPECT_TRUE(c.connection_lost());
    EXPECT_EQ(c.get_property("tips:is_show", "y", false), "");
    EXPECT_FALSE(c.auth(kLogin, kPassword));
}

}  // namespace
