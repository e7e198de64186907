// What one process listing costs next to the bare /proc directory read it is built on: the
// difference is the one exe-link read per process that keeps exec under an old pid visible; what
// the refresh costs when a process started, whose running file is then looked at; and what that
// look costs alone, for a process and for one run through the dynamic loader.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "bench/bench_stats.h"
#include "platform/processes.h"
#include "platform/spawn.h"
#include "server/core/process_list.h"

namespace {

void BM_BareProcDirectory(benchmark::State& state) {
    std::size_t entries = 0;
    for (auto _ : state) {
        DIR* dir = ::opendir("/proc");
        entries = 0;
        while (const dirent* entry = ::readdir(dir)) {
            benchmark::DoNotOptimize(entry->d_name[0]);
            ++entries;
        }
        ::closedir(dir);
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_BareProcDirectory);

// Lists the processes through a listing over `proc_root` at every iteration.
void list_processes(benchmark::State& state, const std::string& proc_root) {
    const std::unique_ptr<platform::Processes> processes =
        platform::make_linux_processes(proc_root);
    std::size_t listed = 0;
    for (auto _ : state) {
        const auto list = processes->list();
        listed = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["processes"] = static_cast<double>(listed);
}

void BM_ProcessListing(benchmark::State& state) {
    list_processes(state, "/proc");
}
BENCHMARK(BM_ProcessListing);

// The listing without the kernel's process events (they are taken only for "/proc" spelt so), as
// a server that cannot have them makes it every pass: every exe link is read (a link that is gone,
// a kernel thread's, costs one stat more at the first listing, to tell it from a process whose
// first thread ended).
void BM_ProcessListingWithoutEvents(benchmark::State& state) {
    list_processes(state, "/proc/");
}
BENCHMARK(BM_ProcessListingWithoutEvents);

// The core's refresh of its process snapshot, as each main-cycle pass makes it: the listing
// plus the comparison with the previous snapshot. In steady state it must stay close to the
// bare directory read above.
void BM_ProcessListRefresh(benchmark::State& state) {
    const std::unique_ptr<platform::Processes> processes = platform::make_linux_processes();
    process_list list;
    list.refresh(*processes);
    for (auto _ : state) {
        list.refresh(*processes);
        benchmark::DoNotOptimize(list.started().data());
    }
}
BENCHMARK(BM_ProcessListRefresh);

// The refresh after a process started: the new process's exe link is read, and the file it runs
// is looked at through the process itself (its device, inode and size), not through its path.
// A real process is started before each refresh and ended after it, untimed.
void BM_ProcessListRefreshOneStarted(benchmark::State& state) {
    const std::unique_ptr<platform::Processes> processes = platform::make_linux_processes();
    process_list list;
    list.refresh(*processes);
    platform::spawn_request request;
    request.argv = {"/bin/sleep", "30"};
    request.env = platform::current_environment();
    bench::samples times(4096);
    std::size_t identities = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const pid_t pid = platform::spawn_process(request);  // returns once it runs sleep
        state.ResumeTiming();
        bench::timed(times, [&] { list.refresh(*processes); });
        state.PauseTiming();
        if (const process_entry* started = list.find(pid); started && started->file) ++identities;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        list.refresh(*processes);
        state.ResumeTiming();
    }
    times.report(state);
    state.counters["identities_read"] = static_cast<double>(identities);
}
BENCHMARK(BM_ProcessListRefreshOneStarted)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The look at a new process's file (`executable`), for a process that runs sleep and for one
// that runs the dynamic loader with sleep as its program, whose program is found among the
// loader's mappings. range(1) = 1: the file was seen before (its ELF kind is remembered), as for
// every process after the first of a program; 0: a first sight, which reads its ELF headers.
void BM_LookAtANewProcess(benchmark::State& state) {
    const bool loader = state.range(0) == 1;
    const bool seen = state.range(1) == 1;
    constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";  // what /bin/sleep names
    if (loader && ::access(kLoader, X_OK) != 0) {
        state.SkipWithError("no x86-64 dynamic loader here");
        return;
    }
    platform::spawn_request request;
    request.argv = loader ? std::vector<std::string>{kLoader, "/bin/sleep", "30"}
                          : std::vector<std::string>{"/bin/sleep", "30"};
    request.env = platform::current_environment();
    const pid_t pid = platform::spawn_process(request);
    ::usleep(100000);  // the loader has mapped its program
    bench::samples times(1 << 14);
    std::unique_ptr<platform::Processes> processes = platform::make_linux_processes("/proc/");
    bool through_loader = false;
    for (auto _ : state) {
        if (!seen) {
            state.PauseTiming();
            processes = platform::make_linux_processes("/proc/");
            state.ResumeTiming();
        }
        bench::timed(times, [&] {
            const auto running = processes->executable(pid);
            through_loader = running && running->through_loader;
            benchmark::DoNotOptimize(running);
        });
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    times.report(state);
    state.counters["through_loader"] = through_loader ? 1 : 0;
}
BENCHMARK(BM_LookAtANewProcess)
    ->ArgNames({"loader", "seen"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(4000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
