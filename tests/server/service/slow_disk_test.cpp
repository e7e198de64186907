// The server program on a slow disk: every sync of its database file and of the Data folder takes
// two seconds (a delay in the preloaded sync library), as when another program keeps the disk
// busy. The main cycle must not wait for it: a game that is blocked is ended within half a
// second of its start, while an allowed game plays and the cycle saves its used time, and while
// an administrator's change waits for its sync; only what that change newly forbids waits until
// the change is kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/protocol.h"
#include "platform/testing/eventually.h"
#include "protocol_client.h"
#include "server/service/auth.h"
#include "server/service/database_file.h"
#include "server/service/defaults.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::eventually;
using std::chrono::steady_clock;

struct slow_disk_database {
    std::int32_t allowed_rule = 0;
};

// The first run done, the administrator's login, and two games under rules of their own: one
// allowed all the time, one blocked all the time. Written before the start, so that setting it
// up costs no slow save.
slow_disk_database write_database(const temp_installation& installation, const std::string& allowed,
                                  const std::string& blocked) {
    auto core = make_test_core();
    fill_new_database(*core);
    core->set_property("user.username", "admin");
    core->set_property("user.password", auth::hash_password("secret"));
    core->set_property("first_run", "n");
    slow_disk_database made;
    for (const auto& [name, path] :
         {std::pair{"Allowed game", allowed}, {"Blocked game", blocked}}) {
        rule own("Game rule", period_kind::day);
        if (path == blocked) own.intervals.clear();
        program p;
        p.name = name;
        p.paths = {path};
        p.rule_id = core->add_rule(own);
        core->add_program(p);
        if (path == allowed) made.allowed_rule = p.rule_id;
    }
    installation.write_database(encode_database(*core));
    return made;
}

// Starts the blocked game and returns how long it lived: from the moment it runs (the spawn
// returns once the program is executing) until it is seen ended, at most five seconds.
std::chrono::milliseconds blocked_game_life(const std::string& path) {
    game_process game(path, path);
    const auto start = steady_clock::now();
    eventually([&] { return game.ended_by() != 0; }, 5s, 2ms);
    const auto lived =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
    EXPECT_EQ(game.ended_by(), SIGTERM);
    std::printf("the blocked game lived %lld ms\n", static_cast<long long>(lived.count()));
    return lived;
}

TEST(SlowDisk, BlockedGameIsEndedAtOnceWhileTheDatabaseTakesSecondsToSave) {
    temp_installation installation;
    fs::create_directories(installation.dir() + "/games");
    const std::string allowed_path =
        write_game_file(installation.dir() + "/games/allowed-game-that-plays-on-a-slow-disk-----");
    const std::string blocked_path = write_game_file(
        installation.dir() + "/games/blocked-game-started-while-the-slow-disk-syncs-------------");
    const slow_disk_database db = write_database(installation, allowed_path, blocked_path);
    server_child server(installation, free_port(),
                        preloading(PLADORN_SYNC_FAULTS, {{"SYNC_FAULTS_SLOW", "pladorn.db"},
                                                         {"SYNC_FAULTS_DELAY_MS", "2000"}}));
    ASSERT_TRUE(server.wait_ready()) << server.err();

    // The allowed game plays: its used time changes every second, and so the main cycle saves
    // the database every second, each save taking four seconds.
    game_process allowed(allowed_path, allowed_path);
    ASSERT_TRUE(eventually(
        [&] {
            return installation.read_log().find("Program Allowed game runned") != std::string::npos;
        },
        5s))
        << installation.read_log();
    std::this_thread::sleep_for(1500ms);
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        EXPECT_LT(blocked_game_life(blocked_path), 500ms) << installation.read_log();
        std::this_thread::sleep_for(700ms);
    }

    // The administrator blocks the allowed game too. While that change waits for its sync, the
    // blocked game, blocked before it, is still ended at once; the allowed game plays on until
    // the change is kept.
    protocol_client admin(server.port());
    protocol_client watcher(server.port());
    ASSERT_TRUE(admin.login("admin", "secret"));
    ASSERT_EQ(admin.call("get rule", db.allowed_rule), 0);
    rule blocking = admin.read<rule>();
    blocking.intervals.clear();
    admin.send("set rule", db.allowed_rule, blocking);
    admin.stream().flush();
    ASSERT_TRUE(eventually(
        [&] {
            EXPECT_EQ(watcher.call("get rule", db.allowed_rule), 0);
            return watcher.read<rule>().intervals.empty();
        },
        5s));
    EXPECT_LT(blocked_game_life(blocked_path), 500ms) << installation.read_log();
    EXPECT_EQ(allowed.ended_by(), 0) << "ended by a change still waiting for the disk";
    EXPECT_EQ(admin.status(), 0);
    EXPECT_TRUE(eventually([&] { return allowed.ended_by() != 0; }, 5s)) << installation.read_log();
    EXPECT_EQ(server.stop(SIGTERM, 30s), 0);
}

}  // namespace
