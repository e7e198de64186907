// A running copy of a game under another path, while the administrator saves the game: the
// client's Games page sends the program with the one path its edit box shows, the first, so the
// copy's path drops out of the record. The server program must find the copy again at the next
// pass, go on charging its rule, never record it as ended while it runs, and end it once its
// rule blocks; also when such a change is undone because it could not be saved, after the copy
// started while the change waited for the disk.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/protocol.h"
#include "platform/testing/eventually.h"
#include "protocol_client.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::eventually;
using std::chrono::steady_clock;

// The program at `path` under an allowing rule of its own, as the Games page adds it.
controlled_game add_game(protocol_client& c, const std::string& path) {
    return add_controlled_game(c, path, rule("Game rule", period_kind::day));
}

program get_program(protocol_client& c, std::int32_t id) {
    EXPECT_EQ(c.call("get prog", id), 0);
    return c.read<program>();
}

bool lists(const program& p, const std::string& path) {
    return std::find(p.paths.begin(), p.paths.end(), path) != p.paths.end();
}

// The current user's used time of the rule, in seconds.
std::int32_t used_time(protocol_client& c, std::int32_t rule_id) {
    EXPECT_EQ(c.call("get rule", rule_id), 0);
    const rule r = c.read<rule>();
    const auto it = r.used.find(0);
    return it == r.used.end() ? 0 : it->second;
}

std::size_t recorded_runs(protocol_client& c) {
    EXPECT_EQ(
        c.call("get log", boost::gregorian::date(2000, 1, 1), boost::gregorian::date(2100, 1, 1)),
        0);
    return c.read<history>().entries().size();
}

// Sends the Games page's save of a renamed program (its record as read, with the new name and
// only its first path) and flushes, without reading the answer.
void send_rename_as_games_page(protocol_client& c, std::int32_t id, const std::string& name) {
    program p = get_program(c, id);
    p.name = name;
    p.paths.assign(1, p.paths.front());
    c.send("set prog", id, p);
    c.stream().flush();
}

// The time from now until the game has ended, up to five seconds.
std::chrono::milliseconds time_to_end(game_process& game) {
    const auto start = steady_clock::now();
    eventually([&] { return game.ended_by() != 0; }, 5s, 2ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
}

// What follows the loss of the copy's path, in both tests: within a pass the copy is the
// program's again (no "closed" line, no run recorded), its rule's used time grows, and a rule
// that blocks ends it within half a second of the answer.
void expect_copy_still_enforced(protocol_client& admin, const temp_installation& installation,
                                const controlled_game& game, game_process& copy) {
    const std::string copy_path = copy.path();
    EXPECT_TRUE(
        eventually([&] { return lists(get_program(admin, game.program_id), copy_path); }, 5s))
        << installation.read_log();
    const std::int32_t used = used_time(admin, game.rule_id);
    EXPECT_TRUE(eventually([&] { return used_time(admin, game.rule_id) > used; }, 5s, 100ms))
        << "the copy's time is no longer charged";
    const std::string log = installation.read_log();
    EXPECT_EQ(log.find(" closed\n"), std::string::npos) << log;
    EXPECT_EQ(recorded_runs(admin), 0u) << "a run recorded for a copy that still runs";
    ASSERT_EQ(copy.ended_by(), 0);

    EXPECT_EQ(admin.call("get rule", game.rule_id), 0);
    rule blocking = admin.read<rule>();
    blocking.intervals.clear();
    ASSERT_EQ(admin.call("set rule", game.rule_id, blocking), 0);
    const auto lived = time_to_end(copy);
    EXPECT_EQ(copy.ended_by(), SIGTERM) << installation.read_log();
    EXPECT_LT(lived, 500ms) << installation.read_log();
}

TEST(RunningCopy, SavedProgramWithoutTheCopysPathStillEndsTheCopy) {
    temp_installation installation;
    installation.write_default_login("admin", "secret");
    server_child server(installation);
    ASSERT_TRUE(server.wait_ready()) << server.err();
    protocol_client admin(server.port());
    ASSERT_TRUE(admin.login("admin", "secret"));

    fs::create_directories(installation.dir() + "/games");
    fs::create_directories(installation.dir() + "/elsewhere");
    const std::string original =
        write_game_file(installation.dir() + "/games/game-whose-copy-runs-on-after-a-save");
    const controlled_game game = add_game(admin, original);
    ASSERT_GT(game.program_id, 0);
    game_process copy(installation.dir() + "/elsewhere/Renamed-Copy", original);
    const std::string copy_path = copy.path();
    ASSERT_TRUE(
        eventually([&] { return lists(get_program(admin, game.program_id), copy_path); }, 5s))
        << installation.read_log();

    send_rename_as_games_page(admin, game.program_id, "Renamed game");
    ASSERT_EQ(admin.status(), 0);
    expect_copy_still_enforced(admin, installation, game, copy);
    EXPECT_EQ(server.stop(), 0);
}

// The syncs of the new database file fail, two seconds late, while a flag file exists: the
// rename is undone after the copy was found under the renamed program.
TEST(RunningCopy, UndoneSaveOfTheProgramStillEndsACopyStartedMeanwhile) {
    temp_installation installation;
    installation.write_default_login("admin", "secret");
    const std::string failing = installation.dir() + "/../disk-fails";
    server_child server(installation, free_port(),
                        failing_database_syncs(PLADORN_SYNC_FAULTS, failing, 2000));
    ASSERT_TRUE(server.wait_ready()) << server.err();
    protocol_client admin(server.port());
    ASSERT_TRUE(admin.login("admin", "secret"));

    fs::create_directories(installation.dir() + "/games");
    fs::create_directories(installation.dir() + "/elsewhere");
    const std::string original = write_game_file(
        installation.dir() + "/games/game-whose-copy-starts-while-its-save-fails-later");
    const controlled_game game = add_game(admin, original);
    ASSERT_GT(game.program_id, 0);

    // The administrator's connection waits for its answer; another one watches meanwhile.
    protocol_client watcher(server.port());
    std::ofstream(failing).close();
    send_rename_as_games_page(admin, game.program_id, "Renamed game");
    ASSERT_TRUE(eventually(
        [&] { return get_program(watcher, game.program_id).name == "Renamed game"; }, 5s));
    game_process copy(installation.dir() + "/elsewhere/Copy-Started-During-The-Wait", original);
    const std::string copy_path = copy.path();
    // Found under the renamed program while the change still waits: the passes go on.
    EXPECT_TRUE(eventually(
        [&] {
            return installation.read_log().find("Found copy of Renamed game at " + copy_path) !=
                   std::string::npos;
        },
        5s))
        << installation.read_log();
    EXPECT_EQ(admin.status(), status::not_found) << "the save did not fail";
    fs::remove(failing);
    EXPECT_EQ(get_program(admin, game.program_id).name, "Game") << "the change was not undone";
    // A save of the cycle's that began before the flag went fails too, and would undo the
    // change below with it.
    EXPECT_TRUE(eventually(
        [&] { return installation.read_log().find("Database saved again.") != std::string::npos; },
        10s))
        << installation.read_log();

    expect_copy_still_enforced(admin, installation, game, copy);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
