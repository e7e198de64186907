// Filling the history page from a reply of 10^5 runs: decoding the reply, dropping the runs of
// the closing midnight, sorting and writing every row's texts, as the page does on each refresh
// (the list itself is virtual and asks only for the rows it shows). Target: under 200 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "client/editors/history_model.h"
#include "common/mstream.h"
#include "common/record_io.h"

namespace {

namespace greg = boost::gregorian;
namespace pt = boost::posix_time;

constexpr int runs = 100'000;

// A year of runs over 300 games of four users, in the order the server stores them.
const std::vector<uint8_t>& reply() {
    static const std::vector<uint8_t> bytes = [] {
        history log;
        const pt::ptime first(greg::date(2026, 1, 1));
        for (int i = 0; i < runs; ++i) {
            const pt::ptime start = first + pt::seconds(311 * i);
            log.add("Game number " + std::to_string((i * 7919) % 300), start,
                    start + pt::seconds(60 + (i * 7907) % 7200), i % 5);
        }
        memory_stream s;
        write_history(s, log);
        return s.bytes();
    }();
    return bytes;
}

user_map users() {
    user_map table;
    for (int u = 0; u < 4; ++u) table[u] = user_entry("user " + std::to_string(u));
    return table;
}

void BM_HistoryPageFill(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = reply();
    const user_map table = users();
    history_view view;
    view.set_date(greg::date(2026, 6, 15));
    view.set_period_and_sort(period_year, static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        memory_stream s(bytes);
        const history log = read_history(s);
        view.build(log, table, "Unknown");
        benchmark::DoNotOptimize(view.rows().data());
    }
    state.counters["rows"] = static_cast<double>(view.rows().size());
}
// Sort keys: 0 start, 1 end, 2 duration, 3 game.
BENCHMARK(BM_HistoryPageFill)->Arg(0)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
