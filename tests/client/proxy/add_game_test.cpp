// Adding a game by path against a scripted server.

#include "client/proxy/add_game.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "client/proxy/core_client.h"
#include "common/record_io.h"
#include "fake_server.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Builds a program as it already sits on the server's list, with one path and the given rule id,
// so the tests can plant duplicates and second paths.
program listed(const std::string& path, int32_t rule_id) {
    program p;
    p.name = "listed";
    p.add_path(path);
    p.rule_id = rule_id;
    return p;
}

// Serializes a program map in the form a "get all progs" answer carries.
std::string map_bytes(const program_map& m) {
    return bytes([&](mstream& s) { write_program_map(s, m); });
}

// Serializes one subrule link; own_rule_steps appends link 16 with factor 1 to its "add subrule"
// request.
std::string link_bytes(int32_t id, int32_t factor) {
    return bytes([&](mstream& s) { write_subrule_link(s, subrule_link{id, factor}); });
}

// What an addition sends first: the game's own rule (answered with `id`), its place among the
// users' rules, and the link to the rule of everyone.
std::vector<Step> own_rule_steps(int32_t id) {
    // Tests append their own steps after these four; a test that refuses one of them instead
    // writes the steps out by hand, as RefusedGroupStopsBeforeTheLink does.
    return {
        ok(request("add rule") + rule_bytes(added_game_rule()), i32(id)),
        ok(request_ids("get rule", {id}), rule_bytes(added_game_rule())),
        ok(request_ids("add locker to group", {0, id})),
        ok(request_ids("add subrule", {id}) + link_bytes(16, 1)),
    };
}

class AddGame : public ::testing::Test {
  protected:
    AddGame() {
        // The file holds "solitaire", 9 bytes, the size the server's answer in stored reports.
        exe = dir.write("win/system32/sol.exe", "solitaire");
        // The first test's %SystemRoot% path resolves into the first of these directories, where
        // exe lives.
        dirs = game_dirs{(dir.path() / "win").string(), (dir.path() / "progs").string()};
        sent.name = "Solitaire";
        sent.add_path(exe);
        // 40 is the id the scripted server gives for "add rule", so the program sent names the
        // rule just made.
        sent.rule_id = 40;
        // stored is the server's answer to "get prog": the program sent plus a size and checksum
        // the client does not send.
        stored = sent;
        stored.size = 9;
        stored.checksum = 0xABCD;
    }
    TempDir dir;
    std::string exe;
    game_dirs dirs;
    program sent;
    program stored;
};

TEST_F(AddGame, SendsRuleGroupLinkAndProgramInOrder) {
    // The rule the client should cache for id 40 once the link to 16 with factor 1 is added.
    rule linked = added_game_rule();
    linked.add_subrule(16, 1);
    // No programs: the cache is complete from the start, so the list costs no request.
    ScriptedSession session(reload_steps(0, 10, 1, 1) +
                            std::vector<Step>{
                                ok(request("add rule") + rule_bytes(added_game_rule()), i32(40)),
                                ok(request_ids("get rule", {40}), rule_bytes(added_game_rule())),
                                ok(request_ids("add locker to group", {0, 40})),
                                ok(request_ids("add subrule", {40}) + link_bytes(16, 1)),
                                ok(request("add prog") + program_bytes(sent), i32(16)),
                                ok(request_ids("get prog", {16}), program_bytes(stored)),
                            });
    CoreClient& client = session.start();
    // A %SystemRoot% path with backslashes, mapped through dirs to the real file, still counts as
    // a file that exists.
    EXPECT_EQ(add_game_by_path(client, "%SystemRoot%\\system32\\sol.exe", "Solitaire", dirs).result,
              add_game_result::added);
    // The cache holds the server's answer, with size 9 and the checksum, not the program that was
    // sent.
    EXPECT_EQ(client.programs().at(16), stored);
    EXPECT_EQ(*client.rules().at(40), linked);
    EXPECT_EQ(session.finish(), "");
}

// After reload_steps(2, ...) only the program list is scripted, so every case must stop before any
// add request.
TEST_F(AddGame, MissingFilesAndDuplicatesSendNothingMore) {
    const std::string second_path = dir.write("copies/sol.exe", "solitaire");
    program with_copy = listed((dir.path() / "other.exe").string(), 41);
    with_copy.add_path(second_path);
    const program_map all{{16, listed(exe, 40)}, {17, with_copy}};
    ScriptedSession session(reload_steps(2, 10, 1, 1) +
                            std::vector<Step>{
                                ok(request("get all progs"), map_bytes(all)),
                            });
    CoreClient& client = session.start();
    // The lowercase %systemroot% case expects file_missing, so the prefix only matches as written;
    // the path through ".." expects already_added, so paths are compared after resolving.
    const struct {
        std::string path;
        add_game_result expected;
    } cases[] = {
        {(dir.path() / "win").string(), add_game_result::file_missing},  // a directory
        {"%systemroot%\\system32\\sol.exe", add_game_result::file_missing},
        {(dir.path() / "absent.exe").string(), add_game_result::file_missing},
        {exe, add_game_result::already_added},
        {(dir.path() / "win" / "system32" / ".." / "system32" / "sol.exe").string(),
         add_game_result::already_added},
    };
    // All five cases share one session with a single "get all progs" step, so the list is fetched
    // once and then served from the cache.
    for (const auto& c : cases)
        EXPECT_EQ(add_game_by_path(client, c.path, "x", dirs).result, c.expected) << c.path;
    EXPECT_EQ(session.finish(), "");
}

TEST_F(AddGame, SecondPathOfAProgramIsNotADuplicate) {
    // exe is only the second path of program 16, and the test still expects the game to be added.
    program with_copy = listed((dir.path() / "other.exe").string(), 41);
    with_copy.add_path(exe);
    program mine = sent;
    // The game's own rule gets id 42 from own_rule_steps, and the program sent must name it.
    mine.rule_id = 42;
    ScriptedSession session(reload_steps(1, 10, 1, 1) +
                            std::vector<Step>{
                                ok(request("get all progs"), map_bytes({{16, with_copy}})),
                            } +
                            own_rule_steps(42) +
                            std::vector<Step>{
                                ok(request("add prog") + program_bytes(mine), i32(17)),
                                ok(request_ids("get prog", {17}), program_bytes(mine)),
                            });
    CoreClient& client = session.start();
    EXPECT_EQ(add_game_by_path(client, exe, "Solitaire", dirs).result, add_game_result::added);
    EXPECT_EQ(session.finish(), "");
}

// A refused request ends the adding at once and removes the rule already made.
TEST_F(AddGame, RefusedProgramRemovesTheOrphanRule) {
    // Going by the outcome checked below, refusal code 1 on "add prog" reaches the caller as
    // not_logged_in.
    ScriptedSession session(reload_steps(0, 10, 1, 1) + own_rule_steps(40) +
                            std::vector<Step>{
                                refuse(request("add prog") + program_bytes(sent), 1),
                                ok(request_ids("del rule", {40})),
                            });
    CoreClient& client = session.start();
    const add_game_outcome outcome = add_game_by_path(client, exe, "Solitaire", dirs);
    EXPECT_EQ(outcome.result, add_game_result::server_error);
    EXPECT_EQ(outcome.cause, change_failure::not_logged_in) << "the refusal's, not the removal's";
    // The "del rule" step succeeds here, so no rule is reported left and the cache no longer holds
    // rule 40.
    EXPECT_FALSE(outcome.rule_left);
    EXPECT_EQ(client.rules().count(40), 0u);
    EXPECT_TRUE(client.programs().empty());
    EXPECT_EQ(session.finish(), "");
}

// On a full disk the removal of the rule may fail as well: the outcome says that it is left.
TEST_F(AddGame, ProgramNotStoredAndRuleLeft) {
    // Code 4 is refused twice: on the program and again on the removal of its rule.
    ScriptedSession session(reload_steps(0, 10, 1, 1) + own_rule_steps(40) +
                            std::vector<Step>{
                                refuse(request("add prog") + program_bytes(sent), 4),
                                refuse(request_ids("del rule", {40}), 4),
                            });
    const add_game_outcome outcome = add_game_by_path(session.start(), exe, "Solitaire", dirs);
    EXPECT_EQ(outcome.result, add_game_result::server_error);
    // The cause is still the refusal of "add prog", code 4 giving not_stored.
    EXPECT_EQ(outcome.cause, change_failure::not_stored);
    EXPECT_TRUE(outcome.rule_left);
    EXPECT_EQ(session.finish(), "");
}

TEST_F(AddGame, RefusedGroupStopsBeforeTheLink) {
    // No "add subrule" step follows the refused group: the client goes straight to "del rule".
    ScriptedSession session(reload_steps(0, 10, 1, 1) +
                            std::vector<Step>{
                                ok(request("add rule") + rule_bytes(added_game_rule()), i32(40)),
                                ok(request_ids("get rule", {40}), rule_bytes(added_game_rule())),
                                refuse(request_ids("add locker to group", {0, 40}), 1),
                                ok(request_ids("del rule", {40})),
                            });
    CoreClient& client = session.start();
    EXPECT_EQ(add_game_by_path(client, exe, "Solitaire", dirs).result,
              add_game_result::server_error);
    EXPECT_EQ(session.finish(), "");
}

TEST_F(AddGame, RefusedRuleOrUnknownListAddsNothing) {
    // A refused "add rule" leaves no rule to delete, so nothing further is scripted.
    ScriptedSession session(reload_steps(0, 10, 1, 1) +
                            std::vector<Step>{
                                refuse(request("add rule") + rule_bytes(added_game_rule()), 1),
                            });
    CoreClient& client = session.start();
    EXPECT_EQ(add_game_by_path(client, exe, "Solitaire", dirs).result,
              add_game_result::server_error);
    EXPECT_EQ(session.finish(), "");

    // Without the list of programs a duplicate cannot be ruled out.
    ScriptedSession refused(std::vector<Step>{
        refuse(request("get progs count"), 1),
        ok(request("get rules count"), i32(10)),
        ok(request("get programgroups count"), i32(0)),
        ok(request("get lockergroups count"), i32(0)),
        refuse(request("get all progs"), 1),
    });
    // The progs count is refused here, so the client asks for the whole list; that refusal also
    // ends in server_error, before any "add rule".
    EXPECT_EQ(add_game_by_path(refused.start(), exe, "Solitaire", dirs).result,
              add_game_result::server_error);
    EXPECT_EQ(refused.finish(), "");
}

}  // namespace
