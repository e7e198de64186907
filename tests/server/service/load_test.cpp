// The server under load, inside the test process: two clients send requests as fast as the
// server answers them for a few seconds, one a mix of valid, unknown and malformed requests,
// the other failed logins between valid requests. Meanwhile the main cycle must keep its
// 100 ms rhythm (each pass lists the processes once, which the test times), nothing may
// deadlock, and the memory of the process must stay flat.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_box.h"
#include "platform/processes.h"
#include "platform/testing/fake_beep.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_message_box.h"
#include "platform/testing/fake_processes.h"
#include "protocol_client.h"
#include "server/service/server_process.h"
#include "server_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLADORN_SANITIZED 1
#else
#define PLADORN_SANITIZED 0
#endif

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr auto load_time = 4s;
constexpr auto warm_up = 1s;

// The machine's processes as the fake shows them, with the moment of every listing: the main
// cycle lists the processes once at the start of each pass.
class timed_processes final : public platform::Processes {
  public:
    std::vector<platform::ProcessInfo> list() override {
        {
            std::lock_guard lock(mutex_);
            passes_.push_back(clock_type::now());
        }
        return fake_.list();
    }
    std::optional<platform::RunningFile> executable(pid_t pid) override {
        return fake_.executable(pid);
    }
    platform::UniqueFd open_executable(pid_t pid, const platform::FileIdentity& file) override {
        return fake_.open_executable(pid, file);
    }
    platform::SignalResult ask_to_quit(const platform::ProcessInfo& p,
                                       const std::optional<platform::FileIdentity>& f) override {
        return fake_.ask_to_quit(p, f);
    }
    platform::SignalResult terminate(const platform::ProcessInfo& p,
                                     const std::optional<platform::FileIdentity>& f) override {
        return fake_.terminate(p, f);
    }

    std::vector<clock_type::time_point> passes() const {
        std::lock_guard lock(mutex_);
        return passes_;
    }

  private:
    platform::FakeProcesses fake_;
    mutable std::mutex mutex_;
    std::vector<clock_type::time_point> passes_;  // guarded by mutex_
};

// The resident memory of this process in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct client_counts {
    long valid = 0;
    long refused = 0;  // unknown commands, malformed requests and failed logins
};

// Valid requests that leave the database the same size, unknown commands, and now and then a
// malformed request, after which the server closes the connection and the client comes back.
void valid_and_invalid(std::uint16_t port, clock_type::time_point end, client_counts& counts) {
    std::mt19937 random(1);
    auto client = std::make_unique<protocol_client>(port);
    ASSERT_TRUE(client->login("admin", "secret"));
    for (long i = 0; clock_type::now() < end; ++i) {
        switch (random() % 8) {
            case 0: {
                ASSERT_EQ(client->call("get rule", std::int32_t{16}), 0);
                client->read<rule>();
                ++counts.valid;
                break;
            }
            case 1:
            case 2: {
                const std::string key = "load.key" + std::to_string(i % 16);
                ASSERT_EQ(client->call("set property", key, std::to_string(i)), 0);
                ++counts.valid;
                break;
            }
            case 3: {
                program p;
                p.name = "Load game";
                p.paths = {"/nonexistent/load-game"};
                ASSERT_EQ(client->call("add prog", p), 0);
                const auto id = client->read<std::int32_t>();
                ASSERT_EQ(client->call("del prog", id), 0);
                counts.valid += 2;
                break;
            }
            case 4:
            case 5: {
                ASSERT_EQ(client->call("no such command " + std::to_string(i % 5)), 5);
                ++counts.refused;
                break;
            }
            case 6: {
                ASSERT_EQ(client->call("get property", std::string("log.path"), std::string()), 0);
                client->read<std::string>();
                ++counts.valid;
                break;
            }
            case 7: {
                if (i % 16 != 0) break;  // each comes back with a login, which is slow
                // A key that claims a negative length: the server ends the connection.
                client->send(std::string("get property")).send_raw(bytes_of_int32(-5));
                ASSERT_TRUE(client->closed_by_server());
                ++counts.refused;
                client = std::make_unique<protocol_client>(port);
                ASSERT_TRUE(client->login("admin", "secret"));
                break;
            }
        }
    }
}

// Failed logins, each followed by a valid and an unknown request on the same connection.
void failing_logins(std::uint16_t port, clock_type::time_point end, client_counts& counts) {
    protocol_client client(port);
    while (clock_type::now() < end) {
        ASSERT_EQ(client.call("auth", std::string("admin"), std::string("wrong")), 2);
        ++counts.refused;
        ASSERT_GE(client.progs_count(), 0);
        ++counts.valid;
        ASSERT_EQ(client.call("get nothing"), 5);
        ++counts.refused;
    }
}

TEST(Load, MainCycleKeepsItsRhythmAndMemoryStaysFlatUnderTwoBusyClients) {
    temp_installation installation;
    installation.write_default_login("admin", "secret");
    const std::uint16_t port = free_port();
    ::setenv("PLADORN_PORT", std::to_string(port).c_str(), 1);
    auto processes = std::make_shared<timed_processes>();

    server_settings settings;
    settings.registry_file = installation.registry_file();
    settings.port = port;
    settings.services = {std::make_shared<platform::FakeClock>(), processes,
                         std::make_shared<platform::FakeToneSink>()};
    settings.message_box = std::make_shared<platform::FakeMessageBox>();
    auto server = std::make_unique<Server_Process>(settings);
    server->start();

    const auto start = clock_type::now();
    const auto end = start + load_time;
    client_counts fast, slow;
    long memory_after_warm_up = 0;
    {
        std::thread first(valid_and_invalid, port, end, std::ref(fast));
        std::thread second(failing_logins, port, end, std::ref(slow));
        std::this_thread::sleep_for(warm_up);
        memory_after_warm_up = resident_kib();
        first.join();
        second.join();
    }
    const long memory_at_end = resident_kib();

    // Still answering after the load.
    {
        protocol_client client(port);
        EXPECT_TRUE(client.login("admin", "secret"));
        EXPECT_EQ(client.progs_count(), 0);
    }
    server->stop_and_join();
    server.reset();
    ::unsetenv("PLADORN_PORT");

    // Only that both kept being served; how many depends on the machine.
    EXPECT_GT(fast.valid, 20);
    EXPECT_GT(fast.refused, 5);
    EXPECT_GE(slow.refused, 2);

    // The passes while the load ran: about ten a second. A command that held the global mutex
    // for the one-second pause of a failed login, or a cycle that waited for a client, would
    // stretch most gaps to a second or more.
    std::vector<clock_type::duration> gaps;
    const auto passes = processes->passes();
    for (size_t i = 1; i < passes.size(); ++i)
        if (passes[i - 1] >= start && passes[i] <= end) gaps.push_back(passes[i] - passes[i - 1]);
    ASSERT_GE(gaps.size(), 10u) << "the main cycle hardly ran under load";
    std::sort(gaps.begin(), gaps.end());
    const auto ms = [](clock_type::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    const auto median = gaps[gaps.size() / 2];
    const auto p90 = gaps[gaps.size() * 9 / 10];
    EXPECT_GE(ms(median), 90) << "passes closer than the cycle's sleep";
    EXPECT_LT(ms(p90), 500) << "median " << ms(median) << " ms, slowest " << ms(gaps.back());
    std::printf(
        "%zu passes under load: median %lld ms, 90%% %lld ms, slowest %lld ms; %ld valid "
        "and %ld refused requests\n",
        gaps.size() + 1, static_cast<long long>(ms(median)), static_cast<long long>(ms(p90)),
        static_cast<long long>(ms(gaps.back())), fast.valid + slow.valid,
        fast.refused + slow.refused);

    // Sanitizers keep freed memory aside on purpose, so only a plain build can show growth.
    std::printf("resident memory: %ld KiB after warm-up, %ld KiB at the end\n",
                memory_after_warm_up, memory_at_end);
    if (!PLADORN_SANITIZED) {
        EXPECT_LT(memory_at_end - memory_after_warm_up, 8 * 1024);
    }
}

}  // namespace
