// Faults of the machine around the server program: a disk that fills up while the server
// saves, and a Data folder the server cannot read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/protocol.h"
#include "platform/spawn.h"
#include "platform/testing/eventually.h"
#include "protocol_client.h"
#include "server_fixture.h"

namespace {

using platform::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string stored_property(const std::string& db, const std::string& key) {
    try {
        return load_database_file(db)->get_property(key, "");
    } catch (const std::exception&) {
        return "";
    }
}

// Sets the soft limit only, so that it can be lifted again without privilege.
void limit_file_size(pid_t pid, rlim_t bytes) {
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = std::min(bytes, limit.rlim_max);
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
}

// A file size limit far below the database makes every save fail as a full disk does. The log
// stays below the limit, so the failure can be read there. The server must survive the
// failures (no SIGXFSZ death), keep the last good file, answer each change it could not save
// with an error and undo it, go on enforcing what it holds, and save again once there is room
// without bringing an undone change back.
TEST(FaultInjection, FullDiskKeepsTheOldDatabaseAndTheServerEnforcing) {
    temp_installation installation;
    installation.write_default_login("admin", "secret");
    const std::string db = installation.database_path();
    server_child server(installation);
    ASSERT_TRUE(server.wait_ready()) << server.err();
    protocol_client client(server.port());
    ASSERT_TRUE(client.login("admin", "secret"));

    // A game that may play, under a rule of its own; and a database well above the limit
    // below, saved while there is room.
    fs::create_directories(installation.dir() + "/games");
    game_process game(installation.dir() + "/games/full-disk-game");
    ASSERT_GT(game.pid(), 0);
    const rule game_rule("Game rule", period_kind::day);
    const std::int32_t rule_id = add_controlled_game(client, game.path(), game_rule).rule_id;
    ASSERT_GT(rule_id, 0);
    ASSERT_EQ(client.call("set property", std::string("test.ballast"), std::string(256 << 10, 'b')),
              0);
    ASSERT_EQ(client.call("set property", std::string("test.value"), std::string("before")), 0);
    EXPECT_EQ(stored_property(db, "test.value"), "before") << "answered before it was saved";

    limit_file_size(server.pid(), 128 << 10);
    EXPECT_EQ(client.call("set property", std::string("test.value"), std::string("during")),
              status::not_found);
    ASSERT_EQ(client.call("get property", std::string("test.value"), std::string()), 0);
    EXPECT_EQ(client.read<std::string>(), "before") << "the change answered with an error holds";
    // Every save fails from here on (a save of the game's used time that ran when the limit
    // came ended before this answer, since saves come one at a time).
    const std::string saved = temp_installation::read_file(db);
    EXPECT_EQ(stored_property(db, "test.value"), "before");
    const std::string log = installation.read_log();
    EXPECT_NE(log.find("Database not saved"), std::string::npos) << log;
    EXPECT_NE(log.find("Change not saved, \"set property\" answered with an error"),
              std::string::npos)
        << log;

    // Still running, with the old file untouched and no half-written new one left.
    EXPECT_FALSE(server.wait_exit(0ms)) << "the server died on the full disk";
    EXPECT_EQ(temp_installation::read_file(db), saved);
    // A save of the game's used time may be under way; none leaves its new file behind.
    EXPECT_TRUE(eventually([&] { return !fs::exists(db + ".new"); }, 10s));
    EXPECT_EQ(game.ended_by(), 0) << "the game was allowed to play";

    // A rule that blocks all the time, refused: the game plays on under the rule it had.
    rule blocking = game_rule;
    blocking.intervals.clear();
    EXPECT_EQ(client.call("set rule", rule_id, blocking), status::not_found);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(game.ended_by(), 0) << "closed by a change answered with an error";
    EXPECT_EQ(temp_installation::read_file(db), saved);

    // Room again: the next save writes what the server holds, without the undone changes.
    limit_file_size(server.pid(), RLIM_INFINITY);
    EXPECT_TRUE(eventually(
        [&] { return installation.read_log().find("Database saved again.") != std::string::npos; },
        10s))
        << installation.read_log();
    EXPECT_EQ(stored_property(db, "test.value"), "before");
    EXPECT_FALSE(load_database_file(db)->rule_map.at(rule_id)->intervals.empty());

    // The same change now works, and the server enforces it: the game is closed.
    EXPECT_EQ(client.call("set rule", rule_id, blocking), 0);
    EXPECT_TRUE(load_database_file(db)->rule_map.at(rule_id)->intervals.empty());
    EXPECT_TRUE(eventually([&] { return game.ended_by() != 0; }, 10s)) << installation.read_log();
    EXPECT_EQ(game.ended_by(), SIGTERM);
    EXPECT_EQ(client.call("set property", std::string("test.value"), std::string("after")), 0);
    EXPECT_EQ(stored_property(db, "test.value"), "after");
    EXPECT_EQ(server.stop(), 0);
}

// The server started as an unprivileged user: a wrapper named like the server program runs the
// real one under uid and gid 65534. A test run as root needs it, since root reads any folder.
class unprivileged_program {
  public:
    explicit unprivileged_program(const std::string& folder) : folder_(folder) {
        const char* old = std::getenv("PLADORN_TEST_BIN");
        if (old) saved_ = old;
        const std::string real = server_program_path();
        fs::create_directories(folder);
        std::ofstream(folder + "/pdserver-kestrin")
            << "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups -- '" << real
            << "' \"$@\"\n";
        fs::permissions(folder + "/pdserver-kestrin",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
        ::setenv("PLADORN_TEST_BIN", folder.c_str(), 1);
    }
    ~unprivileged_program() {
        if (saved_)
            ::setenv("PLADORN_TEST_BIN", saved_->c_str(), 1);
        else
            ::unsetenv("PLADORN_TEST_BIN");
    }

  private:
    std::string folder_;
    std::optional<std::string> saved_;
};

// Opens the tree to other users, so that only the Data folder stands in the way.
void open_tree_to_everyone(const temp_installation& installation) {
    const fs::path dir = installation.dir();
    for (const fs::path& p : {dir.parent_path(), dir, dir / "Logs"})
        fs::permissions(p, fs::perms::all);
    fs::permissions(installation.registry_file(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

TEST(FaultInjection, UnreadableDataFolderIsReported) {
    struct Case {
        const char* what;
        std::function<void(const std::string& data)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"no permission", [](const std::string& data) { fs::permissions(data, fs::perms::none); },
         "Permission denied"},
        {"a file, not a folder",
         [](const std::string& data) {
             fs::remove_all(data);
             std::ofstream(data) << "not a folder";
         },
         "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_installation installation;
        const std::string data = installation.dir() + "/Data";
        std::optional<unprivileged_program> wrapper;
        if (::geteuid() == 0) {
            open_tree_to_everyone(installation);
            wrapper.emplace(installation.dir() + "/../bin");
        }
        c.make(data);

        server_child server(installation);
        EXPECT_EQ(server.wait_exit(10s), 1) << server.out() << server.err();
        const std::string err = server.err();
        EXPECT_NE(err.find("Error found: Can't open database"), std::string::npos) << err;
        EXPECT_NE(err.find(installation.database_path()), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_NE(installation.read_log().find("Database not opened"), std::string::npos)
            << installation.read_log();
        fs::permissions(data, fs::perms::owner_all);  // so the tree can be removed
    }
}

// A change waits for the disk without g_mutex while the main cycle goes on: a change that is
// then refused must not have closed a program on its way. The syncs of the new database file
// fail, after 400 ms as a failing disk takes its time, while a flag file exists.
TEST(FaultInjection, NoProgramIsClosedByAChangeThatIsThenRefused) {
    temp_installation installation;
    installation.write_default_login("admin", "secret");
    const std::string failing = installation.dir() + "/../disk-fails";
    server_child server(installation, free_port(),
                        failing_database_syncs(PLADORN_SYNC_FAULTS, failing, 400));
    ASSERT_TRUE(server.wait_ready()) << server.out() << server.err();
    protocol_client client(server.port());
    ASSERT_TRUE(client.login("admin", "secret"));

    fs::create_directories(installation.dir() + "/games");
    game_process game(installation.dir() + "/games/never-closed-by-a-refused-change");
    ASSERT_GT(game.pid(), 0);
    const rule game_rule("Game rule", period_kind::day);
    const std::int32_t rule_id = add_controlled_game(client, game.path(), game_rule).rule_id;
    ASSERT_GT(rule_id, 0);

    std::ofstream(failing).close();
    rule blocking = game_rule;
    blocking.intervals.clear();
    EXPECT_EQ(client.call("set rule", rule_id, blocking), status::not_found);
    EXPECT_EQ(game.ended_by(), 0) << "closed by a change that was refused";

    fs::remove(failing);
    EXPECT_EQ(client.call("set rule", rule_id, blocking), 0);
    EXPECT_TRUE(eventually([&] { return game.ended_by() != 0; }, 10s)) << installation.read_log();
    EXPECT_EQ(server.stop(), 0);
}

// Once the new file is renamed over the database, the folder holds the change, whatever its
// sync then does: the change is kept and answered "done", the failure is logged once with what
// it means, and the folder is synced again at the next save. A SIGKILL and a restart find every
// such change. The syncs of the Data folder fail while a flag file exists.
TEST(FaultInjection, FolderSyncFailingAfterTheRenameKeepsTheChange) {
    temp_installation installation;
    installation.write_default_login("admin", "secret");
    const std::string failing = installation.dir() + "/../folder-sync-fails";
    const auto env = preloading(PLADORN_SYNC_FAULTS, {{"SYNC_FAULTS_FAIL_FOLDER", "pladorn.db"},
                                                      {"SYNC_FAULTS_FAIL_WHILE", failing}});
    auto server = std::make_unique<server_child>(installation, free_port(), env);
    ASSERT_TRUE(server->wait_ready()) << server->err();
    auto client = std::make_unique<protocol_client>(server->port());
    ASSERT_TRUE(client->login("admin", "secret"));
    ASSERT_TRUE(eventually([&] { return fs::exists(installation.database_path()); }, 10s));

    std::ofstream(failing).close();
    EXPECT_EQ(client->call("set property", std::string("test.first"), std::string("kept")), 0);
    EXPECT_EQ(client->call("set property", std::string("test.second"), std::string("kept too")), 0);
    ASSERT_EQ(client->call("get property", std::string("test.first"), std::string()), 0);
    EXPECT_EQ(client->read<std::string>(), "kept");
    const std::string log = installation.read_log();
    const std::string line = "Database folder not synced: ";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once:\n" << log;
    EXPECT_NE(log.find("; a power cut may bring back the state before\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("answered with an error"), std::string::npos) << log;

    fs::remove(failing);
    EXPECT_TRUE(eventually(
        [&] { return installation.read_log().find("Database saved again.") != std::string::npos; },
        10s))
        << installation.read_log();

    ::kill(server->pid(), SIGKILL);
    ASSERT_EQ(server->wait_exit(10s), 128 + SIGKILL);
    client.reset();
    server = std::make_unique<server_child>(installation, free_port(), env);
    ASSERT_TRUE(server->wait_ready()) << server->err();
    client = std::make_unique<protocol_client>(server->port());
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"test.first", "kept"}, {"test.second", "kept too"}}) {
        ASSERT_EQ(client->call("get property", key, std::string()), 0);
        EXPECT_EQ(client->read<std::string>(), value) << key;
    }
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
