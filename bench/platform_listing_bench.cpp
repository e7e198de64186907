// What one process listing costs next to the bare /proc directory read it is built on: the
// difference is the one exe-link read per process that keeps exec under an old pid visible.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <memory>

#include "platform/processes.h"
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

}  // namespace

BENCHMARK_MAIN();
