// Server_Process inside the test process, on fake clock, processes, tones and message box: the
// final save before "stopped" is reported, saves that fail and recover, a stop while a command
// thread waits for the global mutex, and saves that write only what the database records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "common/protocol.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/processes.h"
#include "platform/service.h"
#include "platform/testing/fake_beep.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_message_box.h"
#include "platform/testing/fake_processes.h"
#include "platform/testing/fake_service.h"
#include "protocol_client.h"
#include "server/core/server_globals.h"
#include "server/service/database_file.h"
#include "server/service/server_process.h"
#include "server/service/service_host.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

server_settings fake_settings(
    const temp_installation& installation,
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>(),
    std::shared_ptr<platform::FakeProcesses> processes =
        std::make_shared<platform::FakeProcesses>()) {
    server_settings settings;
    settings.registry_file = installation.registry_file();
    settings.port = 0;
    settings.services = {std::move(clock), std::move(processes),
                         std::make_shared<platform::FakeToneSink>()};
    settings.message_box = std::make_shared<platform::FakeMessageBox>();
    return settings;
}

// Polls `done` every 10 ms for up to five seconds.
template <typename F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

void set_property(const std::string& key, const std::string& value) {
    std::lock_guard lock(g_mutex);
    g_core->set_property(key, value);
}

TEST(ServerProcess, ServiceStopReportsStoppedOnlyAfterTheFinalSave) {
    temp_installation installation;
    ::setenv("PLADORN_REGISTRY", installation.registry_file().c_str(), 1);
    ::setenv("PLADORN_PORT", std::to_string(free_port()).c_str(), 1);

    platform::FakeServiceManager manager;
    const platform::FakePlatformCheck check(true);
    std::string saved_when_stop_ended;
    size_t reports_when_stop_ended = 0;
    service_environment env;
    env.manager = &manager;
    env.platform = &check;
    env.start = start_server;
    env.stop = [&] {
        stop_server();
        reports_when_stop_ended = manager.reports().size();
        saved_when_stop_ended = load_database_file(installation.database_path())
                                    ->get_property("changed.before.stop", "");
    };
    env.startup_exit_code = startup_exit_code;

    // No scripted controls: the dispatcher returns with the server running.
    ASSERT_EQ(run_server_program(env), 0);
    ASSERT_EQ(manager.reports().size(), 1u);
    EXPECT_EQ(manager.reports()[0].current_state, platform::kServiceRunning);
    EXPECT_FALSE(start_server()) << "a second start changes nothing";

    set_property("changed.before.stop", "yes");
    EXPECT_EQ(manager.send_control(platform::kServiceControlStop), 0u);
    EXPECT_EQ(saved_when_stop_ended, "yes");
    EXPECT_EQ(reports_when_stop_ended, 1u);
    ASSERT_EQ(manager.reports().size(), 2u);
    EXPECT_EQ(manager.reports()[1].current_state, platform::kServiceStopped);
    stop_server();  // nothing runs any more: does nothing
    ::unsetenv("PLADORN_REGISTRY");
    ::unsetenv("PLADORN_PORT");
}

TEST(ServerProcess, FailingSavesAreLoggedOnceAndKeepTheOldFile) {
    temp_installation installation;
    Server_Process server(fake_settings(installation));
    server.start();
    ASSERT_TRUE(eventually([&] { return fs::exists(installation.database_path()); }));
    const std::string before = temp_installation::read_file(installation.database_path());

    // A non-empty folder at the temporary name makes every save fail.
    const std::string blocker = installation.database_path() + ".new";
    fs::create_directories(blocker + "/x");
    for (int i = 0; i < 3; ++i) {
        set_property("counter", std::to_string(i));
        ASSERT_TRUE(eventually(
            [&] { return count_of(installation.read_log(), "Database not saved: ") >= 1; }));
        std::this_thread::sleep_for(600ms);  // at least one more save of the changed core
    }
    EXPECT_EQ(count_of(installation.read_log(), "Database not saved: "), 1u);
    EXPECT_EQ(temp_installation::read_file(installation.database_path()), before);

    fs::remove_all(blocker);
    ASSERT_TRUE(eventually(
        [&] { return count_of(installation.read_log(), "Database saved again.") == 1; }));
    server.stop_and_join();
    EXPECT_EQ(load_database_file(installation.database_path())->get_property("counter", ""), "2");
    EXPECT_EQ(count_of(installation.read_log(), "Database saved again."), 1u);
}

TEST(ServerProcess, StopsWhileACommandThreadWaitsForTheGlobalMutex) {
    temp_installation installation;
    installation.write_default_login("admin", "pw");
    auto server = std::make_unique<Server_Process>(fake_settings(installation));
    server->start();

    // A client's command waits for g_mutex, which the test holds while the stop begins.
    std::unique_lock lock(g_mutex);
    auto client = std::async(std::launch::async, [port = server->port()] {
        try {
            protocol_client c(port);
            return c.call("get progs count");
        } catch (const std::exception&) {
            return -1;
        }
    });
    std::this_thread::sleep_for(200ms);
    auto stopping = std::async(std::launch::async, [&] { server->stop_and_join(); });
    std::this_thread::sleep_for(100ms);
    lock.unlock();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready) << "stop deadlocked";
    client.wait();
    server.reset();
    EXPECT_TRUE(fs::exists(installation.database_path()));
}

// Tells one write of the database file from the next: every save writes a new file and renames
// it over the old one, at least a second after the previous save.
struct file_stamp {
    ino_t inode = 0;
    timespec changed{};
    bool operator==(const file_stamp& other) const {
        return inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

file_stamp stamp_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {info.st_ino, info.st_mtim};
}

// The core the file holds now, or nothing while it cannot be read.
std::unique_ptr<zr_core> saved_core(const std::string& path) {
    try {
        return load_database_file(path);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// A server on a fake clock and process table, the clock at Monday 2024-01-01 10:00.
struct fake_world {
    temp_installation installation;
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>(
        boost::posix_time::ptime(boost::gregorian::date(2024, 1, 1), boost::posix_time::hours(10)));
    std::shared_ptr<platform::FakeProcesses> processes =
        std::make_shared<platform::FakeProcesses>();
    Server_Process server{fake_settings(installation, clock, processes)};

    std::string db() const { return installation.database_path(); }
    // Moves the clock on by a second at every pass for `passes` passes.
    void tick(int passes) {
        for (int i = 0; i < passes; ++i) {
            clock->advance(boost::posix_time::seconds(1));
            std::this_thread::sleep_for(100ms);
        }
    }
};

TEST(ServerProcess, IdleServerDoesNotRewriteTheDatabaseAsTheClockMoves) {
    fake_world world;
    world.server.start();
    ASSERT_TRUE(eventually([&] { return fs::exists(world.db()); }));
    const file_stamp first = stamp_of(world.db());
    const std::string first_bytes = temp_installation::read_file(world.db());

    world.tick(30);  // three saves or so, each second a new time left for every rule
    EXPECT_TRUE(stamp_of(world.db()) == first);
    {
        // The clock did change what an image holds: only the derived values differ.
        std::lock_guard lock(g_mutex);
        const std::vector<std::uint8_t> now = encode_database(*g_core);
        EXPECT_FALSE(std::string(now.begin(), now.end()) == first_bytes);
    }
    world.server.stop_and_join();
    EXPECT_TRUE(stamp_of(world.db()) == first) << "the stop has nothing to save either";
    EXPECT_TRUE(temp_installation::read_file(world.db()) == first_bytes);
    EXPECT_FALSE(fs::exists(world.db() + ".new"));
}

TEST(ServerProcess, EveryKindOfRecordedChangeIsSavedAtTheNextSave) {
    fake_world world;
    world.server.start();
    ASSERT_TRUE(eventually([&] { return fs::exists(world.db()); }));
    const std::string game = "/games/game.exe";
    const boost::gregorian::date tuesday(2024, 1, 2);

    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<bool(zr_core& saved)> holds;
    };
    const Case cases[] = {
        {"a property", [] { set_property("test.key", "1"); },
         [](zr_core& saved) { return saved.get_property("test.key", "") == "1"; }},
        {"a rule edit",
         [] {
             std::lock_guard lock(g_mutex);
             rule edited = *g_core->rule_map.at(fixed_rule::main);
             edited.name = "Edited main rule";
             g_core->set_rule(fixed_rule::main, edited);
         },
         [](zr_core& saved) {
             return saved.rule_map.at(fixed_rule::main)->name == "Edited main rule";
         }},
        {"a new program",
         [&] {
             program p;
             p.name = "Game";
             p.paths = {game};
             p.rule_id = fixed_rule::main;
             std::lock_guard lock(g_mutex);
             g_core->add_program(p);
         },
         [](zr_core& saved) { return saved.get_programs_count() == 1; }},
        {"a used second",
         [&] {
             world.processes->add_process({4242, game});
             world.tick(3);
         },
         [](zr_core& saved) { return saved.rule_map.at(fixed_rule::main)->used[0] > 0; }},
        {"a history run",
         [&] {
             world.processes->remove_process(4242);
             world.tick(1);
         },
         [](zr_core& saved) { return saved.run_history.entries().size() == 1; }},
        {"a day boundary",
         [&] {
             world.clock->set(boost::posix_time::ptime(tuesday, boost::posix_time::seconds(1)));
         },
         [&](zr_core& saved) { return saved.next_day == tuesday + boost::gregorian::days(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Saves of the clock alone have stopped before each change.
        world.tick(6);
        const file_stamp before = stamp_of(world.db());
        auto unchanged = saved_core(world.db());
        ASSERT_TRUE(unchanged);
        ASSERT_FALSE(c.holds(*unchanged));
        c.change();
        EXPECT_TRUE(eventually([&] {
            auto saved = saved_core(world.db());
            return saved && c.holds(*saved);
        }));
        EXPECT_FALSE(stamp_of(world.db()) == before);
    }
    world.server.stop_and_join();
}

}  // namespace
