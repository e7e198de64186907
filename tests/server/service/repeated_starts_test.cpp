// The real server program against what the person whose games are limited can do with nothing
// but a shell: start blocked games again and again, as fast as they are ended. What that costs
// the server's disk stays bounded: the database grows by the time played, not by the starts,
// and is replaced at most once a second; the log moves aside past its size limit.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/history.h"
#include "common/program.h"
#include "common/rule.h"
#include "platform/testing/eventually.h"
#include "protocol_client.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::eventually;

// Counts the replacements of one file in a folder (a new file renamed over it), from the moment
// it is made: every one, however close together.
class replacement_counter {
  public:
    replacement_counter(const std::string& folder, std::string name) : name_(std::move(name)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    }
    ~replacement_counter() {
        if (fd_ >= 0) ::close(fd_);
    }
    replacement_counter(const replacement_counter&) = delete;
    replacement_counter& operator=(const replacement_counter&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Takes in the events so far; call often enough that the kernel's queue does not fill.
    std::size_t count() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name_ == event->name) ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

  private:
    int fd_ = -1;
    std::string name_;
    std::size_t count_ = 0;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The resident memory of a process in KiB ("VmRSS" of /proc/<pid>/status), 0 when unknown.
long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

std::size_t recorded_runs(protocol_client& c) {
    EXPECT_EQ(
        c.call("get log", boost::gregorian::date(2000, 1, 1), boost::gregorian::date(2100, 1, 1)),
        0);
    return c.read<history>().entries().size();
}

// Four blocked games, each started again by a shell loop 0.15 s after it is ended, for 40 s:
// the database grows by less than 8 KiB and is replaced at most once a second on average, and
// the log, whose limit the installation lowers to 8 KiB, moves aside past it and goes on in a
// new file that says where the older lines are.
TEST(RepeatedStarts, FourLoopedBlockedGamesCostTheDiskABoundedAmount) {
    constexpr int loop_seconds = 40;
    constexpr std::uint64_t log_limit = 8192;
    temp_installation installation;
    installation.write_registry(temp_installation::read_file(installation.registry_file()) +
                                "\"LogMaxBytes\"=dword:00002000\n");
    installation.write_default_login("admin", "secret");
    server_child server(installation);
    ASSERT_TRUE(server.wait_ready()) << server.err();
    protocol_client admin(server.port());
    ASSERT_TRUE(admin.login("admin", "secret"));

    const std::string games = installation.dir() + "/games";
    fs::create_directories(games);
    std::vector<std::string> paths;
    for (int i = 1; i <= 4; ++i) {
        const std::string path = write_game_file(games + "/game" + std::to_string(i));
        ASSERT_EQ(admin.call("add rule", rule("Rule " + std::to_string(i), period_kind::day)), 0);
        const auto rule_id = admin.read<int32_t>();
        program p;
        p.name = "Game " + std::to_string(i);
        p.paths = {path};
        p.rule_id = rule_id;
        ASSERT_EQ(admin.call("add prog", p), 0);
        admin.read<int32_t>();
        ASSERT_TRUE(block_rule(admin, rule_id));
        paths.push_back(path);
    }
    // The changes are on disk before their answers; a second more lets the cycle's save settle.
    std::this_thread::sleep_for(1500ms);
    const std::string database = installation.database_path();
    const auto size_before = fs::file_size(database);
    const long memory_before = resident_kib(server.pid());

    replacement_counter replacements(installation.dir() + "/Data", "pladorn.db");
    ASSERT_TRUE(replacements.ok());
    const std::string stop = installation.dir() + "/stop";
    const std::string starts = installation.dir() + "/starts";
    std::vector<std::unique_ptr<child_process>> loops;
    for (const std::string& path : paths) {
        loops.push_back(std::make_unique<child_process>(std::vector<std::string>{
            "/bin/sh", "-c",
            "exec 2>/dev/null; while [ ! -e '" + stop + "' ]; do echo >> '" + starts + "'; '" +
                path + "' 100; sleep 0.15; done"}));
    }
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < std::chrono::seconds(loop_seconds)) {
        std::this_thread::sleep_for(100ms);
        replacements.count();
    }
    const std::size_t replaced = replacements.count();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::ofstream(stop).put('\n');
    for (auto& loop : loops)
        EXPECT_TRUE(eventually([&] { return loop->ended_by() != 0; }, 10s)) << "a loop went on";
    std::this_thread::sleep_for(1500ms);  // the last run's record, saved

    const std::size_t started = read_text(starts).size();
    std::printf(
        "%zu starts in %.1f s; %zu database replacements; %lld bytes added; server memory %ld "
        "KiB before, %ld KiB after\n",
        started, seconds, replaced,
        static_cast<long long>(fs::file_size(database)) - static_cast<long long>(size_before),
        memory_before, resident_kib(server.pid()));
    // The loops did start the games again and again (every start is ended within a second).
    EXPECT_GT(started, 4u * loop_seconds);
    EXPECT_LE(replaced, static_cast<std::size_t>(seconds) + 1);
    EXPECT_LT(fs::file_size(database), size_before + 8 * 1024);
    // Each game's runs, each soon after the one before, are one sitting or a few.
    EXPECT_LE(recorded_runs(admin), 4u * 2);

    const std::string log_path = installation.log_path();
    const std::string older = log_path + ".1";
    ASSERT_TRUE(fs::exists(older)) << "the log never moved aside";
    EXPECT_LE(fs::file_size(log_path), log_limit);
    // The older file ends with the line that says where the log goes on, past the limit.
    EXPECT_LE(fs::file_size(older), log_limit + 512);
    const std::string now = read_text(log_path);
    EXPECT_EQ(now.find("Log begun anew; the older lines are in " + older + "\n"),
              now.find("] ") + 2)
        << now.substr(0, 400);
    const std::string before = read_text(older);
    EXPECT_NE(before.find("] Log moved aside to " + older + "; it goes on in " + log_path + "\n"),
              std::string::npos)
        << before.substr(before.size() > 400 ? before.size() - 400 : 0);
    EXPECT_EQ(temp_installation::list(installation.dir() + "/Logs"),
              (std::vector<std::string>{"pladorn.log", "pladorn.log.1"}));
    EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace
