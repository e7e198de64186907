// The server program killed with SIGKILL while a client keeps changing the database: half of
// the kills land while a save is being written (the new file exists), the rest at random
// moments after a change got through. After every kill the server must start on a complete database
// that holds at least what the file held just before the kill, and never report it damaged. A
// change answered "done" survives a kill right after the answer. And a kill while a program plays
// loses less than one save of its used time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "common/protocol.h"
#include "protocol_client.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr int kills = 30;
// A large property makes each save write a few megabytes, so a save takes long enough for the
// watcher below to see its new file and kill the server in the middle of it.
constexpr size_t ballast_bytes = 3u << 20;

// What a complete database file shows of the client's work.
struct progress {
    long counter = -1;  // the last "test.counter" value stored
    int programs = 0;
};

progress read_progress(const std::string& path) {
    auto core = load_database_file(path);  // throws when the file is not complete
    progress p;
    const std::string value = core->get_property("test.counter", "");
    if (!value.empty()) p.counter = std::stol(value);
    p.programs = core->get_programs_count();
    return p;
}

// Changes the database as fast as the server answers until the connection breaks: a new
// counter value every request and a new program every eighth.
void keep_changing(std::uint16_t port, std::atomic<long>& counter) {
    try {
        protocol_client client(port);
        if (!client.login("admin", "secret")) return;
        for (int i = 0;; ++i) {
            const long next = counter.load() + 1;
            if (client.call("set property", std::string("test.counter"), std::to_string(next)) != 0)
                return;
            counter.store(next);
            if (i % 8 == 0) {
                program p;
                p.name = "Game " + std::to_string(next);
                p.paths = {"/nonexistent/game-" + std::to_string(next)};
                if (client.call("add prog", p) != 0) return;
                client.read<std::int32_t>();
            }
        }
    } catch (const std::exception&) {
        // The server was killed.
    }
}

// Waits until a save is under way (its new file exists), then a moment more; false when no
// save began within the time.
bool wait_for_save(const std::string& temp_path, std::chrono::microseconds extra) {
    const auto deadline = steady_clock::now() + 5s;
    struct stat info {};
    while (steady_clock::now() < deadline) {
        if (::stat(temp_path.c_str(), &info) == 0) {
            std::this_thread::sleep_for(extra);
            return true;
        }
        std::this_thread::sleep_for(100us);
    }
    return false;
}

TEST(CrashSafety, EveryRestartAfterSigkillLoadsACompleteDatabaseWithNothingLost) {
    temp_installation installation;
    installation.write_default_login("admin", "secret");
    const std::string db = installation.database_path();
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    {  // The ballast, saved once by a clean stop.
        server_child server(installation);
        ASSERT_TRUE(server.wait_ready()) << server.err();
        protocol_client client(server.port());
        ASSERT_TRUE(client.login("admin", "secret"));
        ASSERT_EQ(client.call("set property", std::string("test.ballast"),
                              std::string(ballast_bytes, 'b')),
                  0);
        ASSERT_EQ(server.stop(), 0);
    }

    progress floor = read_progress(db);
    std::atomic<long> counter{floor.counter};
    int mid_save_kills = 0;
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        server_child server(installation);
        ASSERT_TRUE(server.wait_ready()) << server.err();

        // The server has loaded the file: it must hold at least what the last kill left.
        const progress loaded = read_progress(db);
        EXPECT_GE(loaded.counter, floor.counter);
        EXPECT_GE(loaded.programs, floor.programs);

        std::thread client(keep_changing, server.port(), std::ref(counter));
        if (kill % 2 == 0) {
            // Into a save: its new file exists and is being written or renamed.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
            if (wait_for_save(db + ".new", std::chrono::microseconds(random() % 3000)))
                ++mid_save_kills;
        } else {
            // Once the client got a change through to this server (on a busy machine its login
            // and first save may take longer than the kills leave it), then at a random moment.
            const long before = counter.load();
            const auto deadline = steady_clock::now() + 10s;
            while (counter.load() == before && steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
        }
        // Whatever is on disk now was saved before the kill and must survive it.
        floor = read_progress(db);
        ::kill(server.pid(), SIGKILL);
        EXPECT_EQ(server.wait_exit(10s), 128 + SIGKILL);
        client.join();
        // And so must every value the client was answered "done" for.
        floor.counter = std::max(floor.counter, counter.load());
    }

    server_child last(installation);
    ASSERT_TRUE(last.wait_ready()) << last.err();
    const progress final_state = read_progress(db);
    EXPECT_GE(final_state.counter, floor.counter);
    EXPECT_GE(final_state.programs, floor.programs);
    EXPECT_GT(final_state.counter, 0) << "the client never got a change through";
    EXPECT_EQ(last.stop(), 0);

    const std::string log = installation.read_log();
    EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
    for (const std::string& name : temp_installation::list(installation.dir() + "/Data"))
        EXPECT_EQ(name.find("damaged"), std::string::npos) << name;
    // The kills into a save depend on the scheduler; they are reported, not required.
    std::printf("%d of %d kills landed while a save was being written\n", mid_save_kills, kills);
}

// Each change is killed right after its answer, and the server started again on the same
// files must still hold it. The next change is made on that restarted server.
TEST(CrashSafety, ChangeAnsweredDoneSurvivesSigkillRightAfterTheAnswer) {
    struct Case {
        const char* what;
        std::function<std::int32_t(protocol_client&)> change;  // the status of the change
        std::function<bool(protocol_client&)> holds;
    };
    const Case cases[] = {
        {"a property",
         [](protocol_client& c) {
             return c.call("set property", std::string("test.key"), std::string("kept"));
         },
         [](protocol_client& c) {
             return c.call("get property", std::string("test.key"), std::string("")) == 0 &&
                    c.read<std::string>() == "kept";
         }},
        {"a rule's day limit",
         [](protocol_client& c) {
             if (c.call("get rule", fixed_rule::monday) != 0) return -1;
             rule monday = c.read<rule>();
             monday.limits[0] = 5400;
             return c.call("set rule", fixed_rule::monday, monday);
         },
         [](protocol_client& c) {
             return c.call("get rule", fixed_rule::monday) == 0 &&
                    c.read<rule>().limits.at(0) == 5400;
         }},
        {"a program",
         [](protocol_client& c) {
             program p;
             p.name = "Kept game";
             p.paths = {"/nonexistent/kept-game"};
             p.rule_id = fixed_rule::main;
             const std::int32_t status = c.call("add prog", p);
             if (status == 0) c.read<std::int32_t>();
             return status;
         },
         [](protocol_client& c) {
             if (c.call("get all progs") != 0) return false;
             const program_map all = c.read<program_map>();
             return std::any_of(all.begin(), all.end(),
                                [](const auto& entry) { return entry.second.name == "Kept game"; });
         }},
        {"a program group",
         [](protocol_client& c) {
             program_group group;
             group.name = "Kept group";
             const std::int32_t status = c.call("add programgroup", 0, group);
             if (status == 0) c.read<std::int32_t>();
             return status;
         },
         [](protocol_client& c) {
             if (c.call("get all programgroups") != 0) return false;
             const program_group_map all = c.read<program_group_map>();
             return std::any_of(all.begin(), all.end(), [](const auto& entry) {
                 return entry.second.name == "Kept group";
             });
         }},
        {"a user",
         [](protocol_client& c) {
             if (c.call("get users") != 0) return -1;
             user_map users = c.read<user_map>();
             users[7] = user_entry("kept child");
             return c.call("set users", users);
         },
         [](protocol_client& c) {
             if (c.call("get users") != 0) return false;
             const user_map users = c.read<user_map>();
             return users.count(7) == 1 && users.at(7).name() == "kept child";
         }},
    };

    temp_installation installation;
    installation.write_default_login("admin", "secret");
    auto server = std::make_unique<server_child>(installation);
    ASSERT_TRUE(server->wait_ready()) << server->err();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            protocol_client client(server->port());
            ASSERT_TRUE(client.login("admin", "secret"));
            ASSERT_FALSE(c.holds(client));
            ASSERT_EQ(c.change(client), 0);
            ::kill(server->pid(), SIGKILL);
        }
        ASSERT_EQ(server->wait_exit(10s), 128 + SIGKILL);

        server = std::make_unique<server_child>(installation);
        ASSERT_TRUE(server->wait_ready()) << server->err();
        protocol_client client(server->port());
        EXPECT_TRUE(c.holds(client)) << "lost by the kill";
    }
    EXPECT_EQ(server->stop(), 0);
}

TEST(CrashSafety, SigkillWhilePlayingLosesLessThanOneSaveOfUsedTime) {
    temp_installation installation;
    installation.write_default_login("admin", "secret");
    server_child server(installation);
    ASSERT_TRUE(server.wait_ready()) << server.err();
    protocol_client client(server.port());
    ASSERT_TRUE(client.login("admin", "secret"));

    fs::create_directories(installation.dir() + "/games");
    game_process game(installation.dir() + "/games/game");
    program p;
    p.name = "Game";
    p.paths = {game.path()};
    p.rule_id = fixed_rule::main;
    ASSERT_EQ(client.call("add prog", p), 0);
    client.read<std::int32_t>();

    // The used time the server holds, a second at a time while the game plays.
    auto used = [&] {
        EXPECT_EQ(client.call("get rule", fixed_rule::main), 0);
        return client.read<rule>().used[0];
    };
    const auto deadline = steady_clock::now() + 20s;
    std::int32_t held = 0;
    while ((held = used()) < 3 && steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_GE(held, 3) << installation.read_log();
    // Into the middle of the time between two saves, after the charge of a new second.
    while (used() == held) std::this_thread::sleep_for(10ms);
    held = used();
    std::this_thread::sleep_for(250ms);
    ::kill(server.pid(), SIGKILL);
    ASSERT_EQ(server.wait_exit(10s), 128 + SIGKILL);
    EXPECT_EQ(game.ended_by(), 0) << "the game was allowed to play";

    // A save and a charge every second: at most the last charge is missing.
    const std::int32_t saved =
        load_database_file(installation.database_path())->rule_map.at(fixed_rule::main)->used.at(0);
    EXPECT_GE(saved, held - 1) << "held " << held;
    EXPECT_LE(saved, held + 1) << "held " << held;
}

}  // namespace
