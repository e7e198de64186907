// One pass of the main cycle (process scan, time accounting, closing) as the server runs it
// every 100 ms, over a scripted machine of 400 processes: how it grows with the controlled
// programs and the users, what the pass after a change to the programs costs (it looks at every
// running process for copies), and what a pass costs while administrators' changes wait for the
// disk. A pass must stay far below the cycle's period.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_stats.h"
#include "common/crc32.h"
#include "common/protocol.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/testing/fake_beep.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_processes.h"
#include "server/core/zr_core.h"
#include "server/service/defaults.h"

namespace {

constexpr int machine_processes = 400;
constexpr pid_t first_pid = 1000;

std::string game_path(int index) {
    return "/opt/games/game-" + std::to_string(index) + "/Game.exe";
}

// A core as a new database makes it, with `programs` controlled programs (each with its own
// rule under the main rule, as the client adds them) and `users` user entries (user 0
// included); the current user is the last one. Two of the programs run among the 400
// processes, so the pass charges and evaluates time like on a machine where a game is played.
struct cycle_world {
    cycle_world(int programs, int users)
        : clock(std::make_shared<platform::FakeClock>()),
          processes(std::make_shared<platform::FakeProcesses>()),
          tones(std::make_shared<platform::FakeToneSink>()),
          core(std::make_unique<zr_core>(core_services{clock, processes, tones})) {
        fill_new_database(*core);
        for (int i = 0; i < programs; ++i) {
            rule own("Program rule", period_kind::day);
            own.add_subrule(fixed_rule::main, 1);
            program p;
            p.name = "Game " + std::to_string(i);
            p.paths = {game_path(i)};
            p.rule_id = core->add_rule(own);
            core->add_program(p);
        }
        user_map_type table;
        for (int u = 0; u < users; ++u) table[u] = user_entry("user " + std::to_string(u));
        core->set_users(table);
        core->set_current_user(users - 1);

        std::vector<platform::ProcessInfo> listed;
        for (int i = 0; i < machine_processes; ++i) {
            const pid_t pid = first_pid + i;
            std::string exe = i < 2 && i < programs
                                  ? game_path(i)
                                  : "/usr/lib/system/service-" + std::to_string(i) + "/daemon";
            // Every listed process has a file, as on Linux, where the listing leaves out the
            // processes whose executable cannot be read.
            processes->set_file(exe, std::string(static_cast<std::size_t>(1000 + i), 'x'));
            listed.push_back({pid, std::move(exe)});
        }
        processes->set_processes(std::move(listed));
        pass();  // the programs are seen starting; later passes are the steady state
    }

    void pass() {
        clock->advance(boost::posix_time::milliseconds(100));
        core->run_pass();
    }

    std::shared_ptr<platform::FakeClock> clock;
    std::shared_ptr<platform::FakeProcesses> processes;
    std::shared_ptr<platform::FakeToneSink> tones;
    std::unique_ptr<zr_core> core;
};

// Arguments: controlled programs, users.
void BM_MainCyclePass(benchmark::State& state) {
    cycle_world world(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    bench::samples times;
    for (auto _ : state) bench::timed(times, [&] { world.pass(); });
    times.report(state);
    state.counters["running_programs"] = static_cast<double>(world.core->running_programs.size());
}
BENCHMARK(BM_MainCyclePass)
    ->ArgNames({"programs", "users"})
    ->ArgsProduct({{10, 100}, {1, 4, 8}})
    ->Unit(benchmark::kMicrosecond);

// The same pass while the machine changes under it: one process ends and a new one starts
// before every pass, so each pass takes the new process in, with the file it runs.
void BM_MainCyclePassWithChurn(benchmark::State& state) {
    cycle_world world(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    bench::samples times;
    pid_t next_pid = first_pid + machine_processes;
    pid_t oldest = first_pid + 2;  // the two games keep running
    for (auto _ : state) {
        world.processes->remove_process(oldest++);
        // A file of its own, so that the new process's file is looked at as on a machine.
        const std::string exe = "/usr/bin/tool-" + std::to_string(next_pid);
        world.processes->set_file(exe, std::string(static_cast<std::size_t>(next_pid % 4096), 't'));
        world.processes->add_process({next_pid, exe});
        ++next_pid;
        bench::timed(times, [&] { world.pass(); });
    }
    times.report(state);
}
BENCHMARK(BM_MainCyclePassWithChurn)
    ->ArgNames({"programs", "users"})
    ->Args({100, 8})
    ->Unit(benchmark::kMicrosecond);

// The same pass while administrators' changes wait for the disk (one or two, one for each
// command thread): the state before the oldest decides what is closed, and every note held is
// charged and evaluated with the rules, so that a limit that runs out during the wait ends its
// game as it would without it.
void BM_MainCyclePassWhileChangesWait(benchmark::State& state) {
    cycle_world world(100, 8);
    for (std::int64_t n = 0; n < state.range(0); ++n) {
        (void)world.core->note_forbidden_programs();
        world.core->set_property("bench change " + std::to_string(n), "waits");
    }
    bench::samples times;
    for (auto _ : state) {
        bench::timed(times, [&] {
            world.clock->advance(boost::posix_time::milliseconds(100));
            world.core->run_pass(true);
        });
    }
    times.report(state);
}
BENCHMARK(BM_MainCyclePassWhileChangesWait)
    ->ArgNames({"notes"})
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);

// The note an administrator's change makes before it changes anything, under the core's lock:
// a copy of every rule and of every program's rule, paths and file.
void BM_NoteOfAWaitingChange(benchmark::State& state) {
    cycle_world world(100, 8);
    bench::samples times;
    for (auto _ : state) {
        bench::timed(
            times, [&] { world.core->drop_forbidden_note(world.core->note_forbidden_programs()); });
    }
    times.report(state);
    state.counters["rules"] = static_cast<double>(world.core->rule_map.size());
}
BENCHMARK(BM_NoteOfAWaitingChange)->Unit(benchmark::kMicrosecond);

// A pass after a change to the programs: before every pass the Games page saves a program with
// its first path only, and so drops the path of its copy, which runs. The pass looks at every
// running process for copies and finds the copy again. As on a real machine every program has
// a file identity and every process a file size, so each process is compared with each program;
// the copy's file is read once, at its first look, and its checksum kept while it runs.
void BM_MainCyclePassAfterProgramChange(benchmark::State& state) {
    cycle_world world(100, 8);
    const std::string copy_contents(777, 'c');
    const std::string copy_path = (std::filesystem::temp_directory_path() /
                                   ("pladorn-bench-copy-" + std::to_string(::getpid())))
                                      .string();
    std::ofstream(copy_path, std::ios::binary) << copy_contents;
    std::uint32_t size = 5000;
    for (auto& [id, p] : world.core->program_map) {
        p.size = size++;
        p.checksum = 0x1000u + p.size;
    }
    auto& game = *world.core->program_map.begin();
    game.second.size = static_cast<std::uint32_t>(copy_contents.size());
    game.second.checksum = file_crc32(copy_path);
    // New pids for every process, so that the process list reads each file's size anew.
    std::vector<platform::ProcessInfo> listed;
    for (int i = 0; i < machine_processes; ++i) {
        std::string exe = i < 2    ? game_path(i)
                          : i == 2 ? copy_path
                                   : "/usr/lib/system/service-" + std::to_string(i) + "/daemon";
        if (i != 2) world.processes->set_file(exe, std::string(static_cast<size_t>(1000 + i), 'x'));
        listed.push_back({first_pid + machine_processes + i, std::move(exe)});
    }
    world.processes->set_file(copy_path, copy_contents);
    world.processes->set_processes(std::move(listed));
    const program saved = game.second;  // its own path only, as the Games page sends it
    world.pass();                       // the copy is found
    world.pass();

    bench::samples times;
    for (auto _ : state) {
        world.core->set_program(game.first, saved);
        bench::timed(times, [&] { world.pass(); });
    }
    times.report(state);
    state.counters["paths"] = static_cast<double>(game.second.paths.size());
    state.counters["running_programs"] = static_cast<double>(world.core->running_programs.size());
    std::filesystem::remove(copy_path);
}
BENCHMARK(BM_MainCyclePassAfterProgramChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
