// One pass of the main cycle (process scan, time accounting, closing) as the server runs it
// every 100 ms, over a scripted machine of 400 processes: how it grows with the controlled
// programs and the users, what the pass after a change to the programs costs (it looks at every
// running process for copies), what a pass costs while administrators' changes wait for the
// disk, and what it costs while the checksum of a copy of a big game is read. A pass must stay
// far below the cycle's period.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/unique_bytes.h"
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

// The scripted machine, where some processes run a real file: the fake gives a process's file as
// a memory file filled at each open, which for a game of 200 MB would put a 200 MB copy into the
// pass that looks at it. A process added here runs a file on the disk instead, opened as the
// server opens /proc/<pid>/exe, under a file identity of its own, so that the core reads its
// checksum anew, as a new copy's, whatever file on the disk it reads. Every other call goes to
// the fake.
class processes_with_real_files final : public platform::Processes {
  public:
    explicit processes_with_real_files(std::shared_ptr<platform::FakeProcesses> fake)
        : fake_(std::move(fake)) {}

    // Lists `pid` at `path`, running the file at `real_path` under a new identity.
    void add_process(pid_t pid, const std::string& path, const std::string& real_path) {
        struct stat st;
        if (::stat(real_path.c_str(), &st) != 0) throw std::runtime_error("no file " + real_path);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const platform::FileIdentity file{real_device, ++last_inode_,
                                              static_cast<std::uint64_t>(st.st_size), 0};
            real_[pid] = real_process{file, path, real_path};
        }
        fake_->add_process({pid, path});
    }
    void remove_process(pid_t pid) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            real_.erase(pid);
        }
        fake_->remove_process(pid);
    }

    std::vector<platform::ProcessInfo> list() override { return fake_->list(); }
    std::optional<platform::RunningFile> executable(pid_t pid) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = real_.find(pid);
            if (it != real_.end()) return platform::RunningFile{it->second.file, it->second.path};
        }
        return fake_->executable(pid);
    }
    platform::UniqueFd open_executable(pid_t pid, const platform::FileIdentity& file) override {
        std::string real_path;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = real_.find(pid);
            if (it == real_.end()) return fake_->open_executable(pid, file);
            if (!platform::still_runs(it->second.file, file)) return platform::UniqueFd();
            real_path = it->second.real_path;
        }
        return platform::UniqueFd(::open(real_path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    platform::SignalResult ask_to_quit(const platform::ProcessInfo& process,
                                       const std::optional<platform::FileIdentity>& file) override {
        return fake_->ask_to_quit(process, file);
    }
    platform::SignalResult terminate(const platform::ProcessInfo& process,
                                     const std::optional<platform::FileIdentity>& file) override {
        return fake_->terminate(process, file);
    }

  private:
    // Apart from the fake's files, which are on device 1.
    static constexpr std::uint64_t real_device = 2;
    struct real_process {
        platform::FileIdentity file;
        std::string path;
        std::string real_path;
    };
    std::shared_ptr<platform::FakeProcesses> fake_;
    std::mutex mutex_;
    std::map<pid_t, real_process> real_;  // guarded by mutex_
    std::uint64_t last_inode_ = 0;        // guarded by mutex_
};

// A core as a new database makes it, with `programs` controlled programs (each with its own
// rule under the main rule, as the client adds them) and `users` user entries (user 0
// included); the current user is the last one. Two of the programs run among the 400
// processes, so the pass charges and evaluates time like on a machine where a game is played.
// With `real_files` the core's processes are `real`, which runs some processes' files from the
// disk.
struct cycle_world {
    cycle_world(int programs, int users, bool real_files = false)
        : clock(std::make_shared<platform::FakeClock>()),
          processes(std::make_shared<platform::FakeProcesses>()),
          tones(std::make_shared<platform::FakeToneSink>()),
          real(real_files ? std::make_shared<processes_with_real_files>(processes) : nullptr),
          core(std::make_unique<zr_core>(core_services{
              clock, real ? std::shared_ptr<platform::Processes>(real) : processes, tones})) {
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
    std::shared_ptr<processes_with_real_files> real;  // with real_files only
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

// A temporary file of `bytes` bytes that no other file holds; removed by the destructor.
class large_file {
  public:
    explicit large_file(std::uint64_t bytes)
        : path_((std::filesystem::temp_directory_path() /
                 ("pladorn-bench-large-" + std::to_string(::getpid())))
                    .string()) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        bench::write_unique_bytes(out, bytes);
        if (!out.flush()) throw std::runtime_error("cannot write " + path_);
    }
    ~large_file() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    large_file(const large_file&) = delete;
    large_file& operator=(const large_file&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The pass while the checksum of a copy of a 200 MB game is read on the checksum reader's thread.
// A program is known by a real 200 MB file, read from the page cache; one process runs a copy of
// it whose checksum is being read (a new file to the core), and another the copy before, which
// the core knows as the program's, so that the game plays. As soon as a copy's checksum is known
// the copy before ends and a new copy starts, at a new path, so that a read is under way at every
// pass timed; each copy is taken in by the pass that first sees it, and is the program's from the
// pass that finds its checksum known.
void BM_MainCyclePassWhileAChecksumIsRead(benchmark::State& state) {
    const large_file game(200000000);
    cycle_world world(100, 8, true);
    auto& [id, known] = *world.core->program_map.rbegin();  // not running at its own path
    known.size = 200000000;
    known.checksum = file_crc32(game.path());
    // Two of the 400 processes make room for the two copies.
    world.processes->remove_process(first_pid + machine_processes - 1);
    world.processes->remove_process(first_pid + machine_processes - 2);
    pid_t next_pid = first_pid + machine_processes;
    auto start_copy = [&] {
        const std::string path = "/home/player/copies/game-" + std::to_string(next_pid) + ".exe";
        world.real->add_process(next_pid, path, game.path());
        return next_pid++;
    };
    auto being_read = [&](pid_t pid) { return world.core->undecided_copies().count(pid) != 0; };

    pid_t playing = start_copy();
    world.pass();
    while (being_read(playing)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        world.pass();
    }
    if (world.core->running_programs.count(id) == 0) {
        state.SkipWithError("the first copy was not found to be the program's");
        return;
    }
    pid_t read = start_copy();
    bench::samples times;
    long copies_read = 0;
    bool read_done = false;
    for (auto _ : state) {
        if (read_done) {
            ++copies_read;
            world.real->remove_process(playing);
            playing = read;
            read = start_copy();
        }
        bench::timed(times, [&] { world.pass(); });
        read_done = !being_read(read);
    }
    if (world.core->running_programs.count(id) == 0)
        state.SkipWithError("a copy whose checksum was read was not found to be the program's");
    times.report(state);
    state.counters["copies_read"] = static_cast<double>(copies_read);
    state.counters["running_programs"] = static_cast<double>(world.core->running_programs.size());
}
BENCHMARK(BM_MainCyclePassWhileAChecksumIsRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
