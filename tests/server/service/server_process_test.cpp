// Server_Process inside the test process, on fake clock, processes, tones and message box: the
// final save before "stopped" is reported, saves that fail and recover, and a stop while a
// command thread waits for the global mutex.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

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
#include "server/service/server_process.h"
#include "server/service/service_host.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

server_settings fake_settings(const temp_installation& installation) {
    server_settings settings;
    settings.registry_file = installation.registry_file();
    settings.port = 0;
    settings.services = {std::make_shared<platform::FakeClock>(),
                         std::make_shared<platform::FakeProcesses>(),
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

}  // namespace
