// The server program on a slow disk: every sync of its database file and of the Data folder takes
// a second or more (a delay in the preloaded sync library), as when another program keeps the disk
// busy. The main cycle must not wait for it: a game that is blocked is ended within half a
// second of its start, while an allowed game plays and the cycle saves its used time, and while
// an administrator's change waits for its sync; only what that change newly forbids waits until
// the change is kept, and what it newly allows is ended until then. A game whose time runs out
// during that wait is ended when it runs out.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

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
    std::int32_t blocked_program = 0;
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
        const std::int32_t id = core->add_program(p);
        if (path == allowed) made.allowed_rule = p.rule_id;
        if (path == blocked) made.blocked_program = id;
    }
    installation.write_database(encode_database(*core));
    return made;
}

// Starts the blocked game (or a copy of it at `path`) and returns how long it lived: from the
// moment it runs (the spawn returns once the program is executing) until it is seen ended, at
// most five seconds.
std::chrono::milliseconds blocked_game_life(const std::string& path,
                                            const std::string& copy_of = "") {
    game_process game(path, copy_of.empty() ? path : copy_of);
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

// A game with three seconds a day plays on a disk whose syncs take three seconds each, so that
// a save takes six. The administrator changes a property a moment after the game starts, and
// the change waits for its save past the end of the game's time: the clock still ends the game,
// as it would without the wait, within a second of its time running out (the fourth second used,
// as the cycle charges whole seconds), and not once the change is kept.
TEST(SlowDisk, AGameWhoseTimeRunsOutWhileAChangeWaitsIsEndedWhenItRunsOut) {
    temp_installation installation;
    fs::create_directories(installation.dir() + "/games");
    const std::string path = write_game_file(installation.dir() + "/games/game-with-3-seconds");
    constexpr std::int32_t limit_seconds = 3;
    {
        auto core = make_test_core();
        fill_new_database(*core);
        core->set_property("user.username", "admin");
        core->set_property("user.password", auth::hash_password("secret"));
        core->set_property("first_run", "n");
        rule own("Game rule", period_kind::day);
        own.limits = {{0, limit_seconds}};
        program p;
        p.name = "Game";
        p.paths = {path};
        p.rule_id = core->add_rule(own);
        core->add_program(p);
        installation.write_database(encode_database(*core));
    }
    server_child server(installation, free_port(),
                        preloading(PLADORN_SYNC_FAULTS, {{"SYNC_FAULTS_SLOW", "pladorn.db"},
                                                         {"SYNC_FAULTS_DELAY_MS", "3000"}}));
    ASSERT_TRUE(server.wait_ready()) << server.err();
    protocol_client admin(server.port());
    ASSERT_TRUE(admin.login("admin", "secret"));

    game_process game(path);
    const auto start = steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] { return installation.read_log().find("Program Game runned") != std::string::npos; },
        5s))
        << installation.read_log();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(game.ended_by(), 0);
    admin.send("set property", std::string("note"), std::string("changed while the game plays"));
    auto answered = std::async(std::launch::async, [&] {
        const std::int32_t status = admin.status();
        return std::pair{status, steady_clock::now()};
    });

    eventually([&] { return game.ended_by() != 0; }, 20s, 2ms);
    const auto ended = steady_clock::now();
    const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(ended - start);
    std::printf("the game with %d s lived %lld ms\n", limit_seconds,
                static_cast<long long>(lived.count()));
    EXPECT_EQ(game.ended_by(), SIGTERM);
    EXPECT_LT(lived, std::chrono::seconds(limit_seconds + 2)) << installation.read_log();
    const auto [status, at] = answered.get();
    std::printf("the change was answered %lld ms after the game started\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count()));
    EXPECT_EQ(status, 0);
    EXPECT_GT(at, ended) << "the change was kept before the game's time ran out; nothing waited";
    EXPECT_EQ(server.stop(SIGTERM, 30s), 0);
}

// A server on the slow disk, its two games written, the administrator logged in.
class SlowDiskChange : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(installation_.dir() + "/games");
        allowed_path_ = write_game_file(installation_.dir() + "/games/allowed-game---------------");
        blocked_path_ = write_game_file(installation_.dir() + "/games/blocked-game---------------");
        db_ = write_database(installation_, allowed_path_, blocked_path_);
        server_ = std::make_unique<server_child>(
            installation_, free_port(),
            preloading(PLADORN_SYNC_FAULTS, {{"SYNC_FAULTS_SLOW", "pladorn.db"},
                                             {"SYNC_FAULTS_DELAY_MS", sync_delay()}}));
        ASSERT_TRUE(server_->wait_ready()) << server_->err();
        admin_ = std::make_unique<protocol_client>(server_->port());
        ASSERT_TRUE(admin_->login("admin", "secret"));
    }
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->stop(SIGTERM, 30s), 0);
        }
    }
    // How long each sync takes, in milliseconds.
    virtual std::string sync_delay() const { return "2000"; }

    temp_installation installation_;
    std::string allowed_path_;
    std::string blocked_path_;
    slow_disk_database db_;
    std::unique_ptr<server_child> server_;
    std::unique_ptr<protocol_client> admin_;
};

// The password's change hashes the new password with the core's lock released; the passes
// that run meanwhile must not lose the note of what was forbidden before the change, or
// nothing would be closed while it waits for the disk.
TEST_F(SlowDiskChange, WhileAPasswordChangeWaitsABlockedGameIsStillEnded) {
    for (int change = 0; change < 4; ++change) {
        SCOPED_TRACE("change " + std::to_string(change));
        admin_->send("set property", std::string("user.password"),
                     "secret-" + std::to_string(change));
        admin_->stream().flush();
        std::this_thread::sleep_for(300ms);  // hashed, and waiting for the disk
        EXPECT_LT(blocked_game_life(blocked_path_), 500ms) << installation_.read_log();
        EXPECT_EQ(admin_->status(), 0);
    }
}

// Syncs of a second each: a change waits two seconds at least, and the saves that the game's
// play causes once it is allowed do not hold up the stop for long.
class QuickerSlowDiskChange : public SlowDiskChange {
  protected:
    std::string sync_delay() const override { return "1000"; }
};

// A change that allows the blocked game may yet be undone while it waits for the disk: the game,
// started during the wait, is ended as the state before the change has it; once the change is
// kept, the game plays.
TEST_F(QuickerSlowDiskChange, AChangeThatAllowsTheBlockedGameLetsItPlayOnlyOnceKept) {
    ASSERT_EQ(admin_->call("get prog", db_.blocked_program), 0);
    const std::int32_t rule_id = admin_->read<program>().rule_id;
    ASSERT_EQ(admin_->call("get rule", rule_id), 0);
    rule allowing = admin_->read<rule>();
    allowing.intervals = rule("Game rule", period_kind::day).intervals;
    ASSERT_FALSE(allowing.intervals.empty());
    admin_->send("set rule", rule_id, allowing);
    admin_->stream().flush();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(blocked_game_life(blocked_path_), 1s) << installation_.read_log();
    EXPECT_EQ(admin_->status(), 0);

    game_process game(blocked_path_);
    EXPECT_FALSE(eventually([&] { return game.ended_by() != 0; }, 1s))
        << "ended after the change was kept\n"
        << installation_.read_log();
}

// A copy of a game blocked before a change that lists the copy's path among the game's is the
// game by its file while the change waits.
TEST_F(SlowDiskChange, ACopyOfAGameBlockedBeforeAChangeThatListsItsPathIsEndedDuringTheWait) {
    const std::string copy = installation_.dir() + "/games/copy-listed-by-the-waiting-change";
    ASSERT_EQ(admin_->call("get prog", db_.blocked_program), 0);
    program listed = admin_->read<program>();
    listed.paths = {blocked_path_, copy};
    admin_->send("set prog", db_.blocked_program, listed);
    admin_->stream().flush();
    std::this_thread::sleep_for(400ms);
    EXPECT_LT(blocked_game_life(copy, blocked_path_), 500ms) << installation_.read_log();
    EXPECT_EQ(admin_->status(), 0);
}

}  // namespace
