// What a child's shell loops cost the server: four blocked games, each started again 0.15 s
// after the server ends it (`while :; do game 100; sleep 0.15; done`), for a minute, on one
// server, and the same minute of a quiet server beside it, whose database holds the same four
// games. For each: the database bytes added, its replacements a second, the log bytes a second,
// and the server's memory (resident set) before and after. Every process started here is ended
// by pid before the program exits.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_harness.h"
#include "common/rule.h"
#include "platform/beep.h"
#include "platform/testing/fake_beep.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_processes.h"
#include "server/core/zr_core.h"
#include "server/service/database_file.h"
#include "server/service/defaults.h"

namespace {

namespace fs = std::filesystem;

// The seconds the loops run: 60, or $PLADORN_BENCH_REPEATS_SECONDS (1 to 600).
int loop_seconds() {
    const char* given = std::getenv("PLADORN_BENCH_REPEATS_SECONDS");
    const int seconds = given ? std::atoi(given) : 60;
    return seconds >= 1 && seconds <= 600 ? seconds : 60;
}

// The resident memory of a process in bytes, from /proc/<pid>/status ("VmRSS").
double resident_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        double kib = 0;
        fields >> kib;
        return kib * 1024;
    }
    return 0;
}

std::uintmax_t size_or_zero(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// An installation whose database holds four games that are never allowed, copies of sleep of
// sizes of their own, and the server on it.
struct looped_server {
    explicit looped_server(int copy_base) {
        fs::create_directories(installation.root() + "/games");
        zr_core core(core_services{std::make_shared<platform::FakeClock>(),
                                   std::make_shared<platform::FakeProcesses>(),
                                   std::make_shared<platform::FakeToneSink>()});
        fill_new_database(core);
        for (int i = 0; i < 4; ++i) {
            const std::string path = unique_sleep(
                installation.root() + "/games/game" + std::to_string(i), copy_base + i);
            rule own("Program rule", period_kind::day);
            own.add_subrule(fixed_rule::main, 1);
            own.intervals.clear();
            program p;
            p.name = "Game " + std::to_string(i);
            p.paths = {path};
            p.rule_id = core.add_rule(own);
            core.add_program(p);
            games.push_back(path);
        }
        const auto image = encode_database(core);
        installation.write_file(installation.database_path(),
                                std::string(image.begin(), image.end()));
        server = std::make_unique<bench::server_child>(installation);
    }

    std::string unique_sleep(const std::string& path, int copy) const {
        fs::copy_file(fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep", path);
        std::ofstream tail(path, std::ios::binary | std::ios::app);
        tail << "pladorn-bench-repeats " << ::getpid() << ' ' << path
             << std::string(3000 + ::getpid() % 1000 + copy, '#');
        if (!tail.flush()) throw std::runtime_error("cannot make the program " + path);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    std::uintmax_t log_bytes() const {
        const std::string log = installation.dir() + "/Logs/pladorn.log";
        return size_or_zero(log) + size_or_zero(log + ".1");
    }

    bench::temp_installation installation;
    std::vector<std::string> games;
    std::unique_ptr<bench::server_child> server;
};

// What one server did over the minute.
struct figures {
    std::uintmax_t db_before = 0, log_before = 0;
    double memory_before = 0;
    std::unique_ptr<bench::replacement_counter> saves;

    void start(looped_server& s) {
        db_before = size_or_zero(s.installation.database_path());
        log_before = s.log_bytes();
        memory_before = resident_bytes(s.server->pid());
        saves = std::make_unique<bench::replacement_counter>(s.installation.dir() + "/Data",
                                                             "pladorn.db");
    }
    void report(benchmark::State& state, const std::string& prefix, looped_server& s, double wall) {
        state.counters[prefix + "db_bytes_added"] =
            static_cast<double>(size_or_zero(s.installation.database_path())) -
            static_cast<double>(db_before);
        state.counters[prefix + "db_replacements_per_second"] =
            static_cast<double>(saves->count()) / wall;
        state.counters[prefix + "log_bytes_per_second"] =
            (static_cast<double>(s.log_bytes()) - static_cast<double>(log_before)) / wall;
        state.counters[prefix + "memory_before"] = memory_before;
        state.counters[prefix + "memory_after"] = resident_bytes(s.server->pid());
    }
};

void BM_RepeatedStarts(benchmark::State& state) {
    looped_server looped(0);
    looped_server quiet(10);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // both settle after their start
        figures busy, calm;
        busy.start(looped);
        calm.start(quiet);
        const std::string stop = looped.installation.root() + "/stop";
        const std::string starts = looped.installation.root() + "/starts";
        std::vector<pid_t> loops;
        for (const std::string& game : looped.games)
            loops.push_back(
                bench::spawn({"/bin/sh", "-c",
                              "exec 2>/dev/null; while [ ! -e '" + stop + "' ]; do echo >> '" +
                                  starts + "'; '" + game + "' 100; sleep 0.15; done"},
                             {}));
        const auto began = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(loop_seconds()));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        busy.report(state, "", looped, wall);
        calm.report(state, "quiet_", quiet, wall);
        state.counters["starts_per_second"] = static_cast<double>(size_or_zero(starts)) / wall;
        state.counters["seconds"] = wall;
        std::ofstream(stop).put('\n');
        // A loop ends once its game is ended; one that does not is ended here.
        for (const pid_t pid : loops)
            if (!bench::reap(pid, std::chrono::seconds(5))) bench::end_child(pid, SIGKILL);
    }
}
BENCHMARK(BM_RepeatedStarts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
