// Encoding, saving and loading the database with 500 rules and a growing run history. A save
// is the image taken under the global mutex plus the crash-safe file replacement (write, fsync,
// rename, folder fsync); both parts are timed in the same saves, so the disk's share shows.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_stats.h"
#include "common/protocol.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/testing/fake_beep.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_processes.h"
#include "server/core/zr_core.h"
#include "server/service/change_undo.h"
#include "server/service/database_file.h"
#include "server/service/defaults.h"

namespace {

constexpr int total_rules = 500;

core_services fake_services() {
    return core_services{std::make_shared<platform::FakeClock>(),
                         std::make_shared<platform::FakeProcesses>(),
                         std::make_shared<platform::FakeToneSink>()};
}

// A new database with programs up to 500 rules (each program has its own rule, as the client
// makes them), four users and `runs` history entries spread over the programs.
std::unique_ptr<zr_core> make_core(int runs) {
    auto core = std::make_unique<zr_core>(fake_services());
    fill_new_database(*core);
    user_map_type users;
    for (int u = 0; u < 4; ++u) users[u] = user_entry("user " + std::to_string(u));
    core->set_users(users);
    int programs = 0;
    while (static_cast<int>(core->rule_map.size()) < total_rules) {
        rule own("Program rule", period_kind::day);
        own.add_subrule(fixed_rule::main, 1);
        program p;
        p.name = "Game " + std::to_string(programs);
        p.paths = {"/opt/games/game-" + std::to_string(programs) + "/Game.exe"};
        p.size = 100000 + static_cast<std::uint32_t>(programs);
        p.checksum = 0x12345678u + static_cast<std::uint32_t>(programs);
        p.rule_id = core->add_rule(own);
        core->add_program(p);
        ++programs;
    }
    const boost::posix_time::ptime first(boost::gregorian::date(2020, 1, 6));
    for (int i = 0; i < runs; ++i) {
        const auto start = first + boost::posix_time::minutes(37 * i);
        core->run_history.add("Game " + std::to_string(i % programs), start,
                              start + boost::posix_time::minutes(25), i % 4);
    }
    return core;
}

// A folder for the database files, on the same file system as the temporary folder (a real
// disk, not memory, on the machines we measure); removed at exit.
void remove_bench_folder();

const std::string& bench_folder() {
    static const std::string folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/pladorn-db-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern;
    }();
    // Registered after the string is made, so it runs before the string goes at exit.
    static const bool cleanup_registered = std::atexit(remove_bench_folder) == 0;
    (void)cleanup_registered;
    return folder;
}

void remove_bench_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(bench_folder(), ignored);
}

// The cores are built once per size: building 10^5 history entries is not what is measured.
zr_core& core_with(int runs) {
    static std::map<int, std::unique_ptr<zr_core>> cores;
    auto& slot = cores[runs];
    if (!slot) slot = make_core(runs);
    return *slot;
}

// A save as the server makes it every second: the previous image's memory is handed back
// for the next one, and the runs saved before are not encoded again.
void BM_DatabaseEncode(benchmark::State& state) {
    zr_core& core = core_with(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    std::vector<std::uint8_t> image;
    for (auto _ : state) {
        image = encode_database(core, std::move(image));
        bytes = image.size();
        benchmark::DoNotOptimize(image.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// The first save after a start, when every run of the history is encoded.
void BM_DatabaseEncodeFirst(benchmark::State& state) {
    const auto stored = encode_database(core_with(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        state.PauseTiming();
        auto loaded = std::make_unique<zr_core>(fake_services());
        decode_database(stored, *loaded);
        state.ResumeTiming();
        benchmark::DoNotOptimize(encode_database(*loaded).data());
        state.PauseTiming();
        loaded.reset();
        state.ResumeTiming();
    }
}

// What the server does at a save: the image of the core, then the file replaced with it.
void BM_DatabaseSave(benchmark::State& state) {
    zr_core& core = core_with(static_cast<int>(state.range(0)));
    const database_file file(bench_folder() + "/save.db");
    std::vector<std::uint8_t> image;
    bench::samples encode_times, replace_times, save_times;
    for (auto _ : state) {
        bench::timed(save_times, [&] {
            bench::timed(encode_times, [&] { image = encode_database(core, std::move(image)); });
            bench::timed(replace_times, [&] { file.write(image); });
        });
    }
    // The disk's share, from the same saves: the file replacement (write, fsync, rename, folder
    // fsync) against the whole save.
    encode_times.report(state, "encode_");
    replace_times.report(state, "replace_");
    save_times.report(state, "save_");
    state.counters["bytes"] = static_cast<double>(image.size());
}

// Start-up: the file read whole and decoded into a fresh core.
void BM_DatabaseLoad(benchmark::State& state) {
    const database_file file(bench_folder() + "/load.db");
    file.write(encode_database(core_with(static_cast<int>(state.range(0)))));
    for (auto _ : state) {
        auto fresh = std::make_unique<zr_core>(fake_services());
        decode_database(*file.read(), *fresh);
        benchmark::DoNotOptimize(fresh.get());
    }
}

// What a changing command adds under the global mutex so that it can be undone: "set rule"
// keeps a copy of the one rule it replaces and notes its used time after the change.
void BM_UndoKeepOneRule(benchmark::State& state) {
    zr_core& core = core_with(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        change_undo undo(core);
        undo.keep_rule(fixed_rule::monday);
        undo.applied();
        benchmark::DoNotOptimize(&undo);
    }
}

// The other way to undo a change, measured to choose between them: a copy of every record the
// database holds (the maps, the properties and the run history), taken at every change.
void BM_UndoWholeCopy(benchmark::State& state) {
    zr_core& core = core_with(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        program_map_type programs = core.program_map;
        rule_map_type rules;
        for (const auto& [id, r] : core.rule_map) rules.emplace(id, std::make_unique<rule>(*r));
        program_group_map_type program_groups = core.program_group_map;
        locker_group_map_type locker_groups = core.locker_group_map;
        user_map_type users = core.user_map;
        property_map_type properties = core.property_map;
        history runs = core.run_history;
        benchmark::DoNotOptimize(&runs);
        benchmark::DoNotOptimize(&rules);
    }
}

#define DATABASE_SIZES ArgName("history")->Arg(1000)->Arg(10000)->Arg(100000)
BENCHMARK(BM_DatabaseEncode)->DATABASE_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatabaseEncodeFirst)->DATABASE_SIZES->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatabaseSave)->DATABASE_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatabaseLoad)->DATABASE_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndoKeepOneRule)->ArgName("history")->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UndoWholeCopy)->ArgName("history")->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
