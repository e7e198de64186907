// What one process listing costs next to the bare /proc directory read it is built on: the
// difference is the one exe-link read per process that keeps exec under an old pid visible; and
// what the refresh costs when a process started, whose running file is then looked at.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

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

void BM_ProcessListing(benchmark::State& state) {
    const std::unique_ptr<platform::Processes> processes = platform::make_linux_processes();
    std::size_t listed = 0;
    for (auto _ : state) {
        const auto list = processes->list();
        listed = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["processes"] = static_cast<double>(listed);
}
BENCHMARK(BM_ProcessListing);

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

}  // namespace

BENCHMARK_MAIN();
