// What one process listing costs next to the bare /proc directory read it is built on: the
// difference is the one exe-link read per process that keeps exec under an old pid visible.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <memory>

#include "platform/processes.h"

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

}  // namespace

BENCHMARK_MAIN();
