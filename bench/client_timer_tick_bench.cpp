// One tick of the main window's 200 ms timer against the real server: the requests of the
// statistics panel and the tray (and the history check of a shown window), on a database of
// 50 programs, 20 users and a few hundred schedule intervals, while the server's main cycle
// runs. The target is a p99 under 5 ms for a shown window.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_stats.h"
#include "bench/server_harness.h"
#include "client/proxy/core_client.h"
#include "client/proxy/schedule_stats.h"
#include "common/protocol.h"

namespace {

namespace pt = boost::posix_time;

struct loaded_server {
    loaded_server() {
        bench::temp_installation::write_file(installation.dir() + "/Data/default-login",
                                             "admin\nbench-pass\n");
        ::chmod((installation.dir() + "/Data/default-login").c_str(), 0600);
        server = std::make_unique<bench::server_child>(installation);
        smstream stream(platform::loopback_address(server->port()));
        stream.open();
        CoreClient c(stream);
        if (!c.auth("admin", "bench-pass")) throw std::runtime_error("login refused");
        user_map users;
        users.emplace(0, user_entry("All users pseudo user"));
        for (int32_t u = 1; u <= 20; ++u) users.emplace(u, user_entry("user" + std::to_string(u)));
        if (!c.set_users(users)) throw std::runtime_error("users refused");
        for (int i = 0; i < 50; ++i) {
            rule own("Program rule");
            const int32_t rule_id = c.add_rule(own);
            program p;
            p.name = "game " + std::to_string(i);
            p.paths = {"/opt/games/game" + std::to_string(i)};
            p.rule_id = rule_id;
            if (rule_id == 0 || c.add_prog(p) == 0) throw std::runtime_error("program refused");
        }
        // 7 days x 21 users x 2 windows = 294 intervals.
        for (int day = 0; day < 7; ++day) {
            const int32_t id = fixed_rule::of_day(day);
            rule r = *c.find_rule(id);
            r.intervals.clear();
            for (int32_t u = 0; u <= 20; ++u) {
                r.intervals.emplace_back(pt::hours(8), pt::hours(12), "morning", u);
                r.intervals.emplace_back(pt::hours(15), pt::hours(20), "evening", u);
                r.limits[u] = 7200;
                r.used[u] = 1800;
            }
            if (!c.set_rule(id, r)) throw std::runtime_error("rule refused");
        }
        stream.close();
    }
    bench::temp_installation installation;
    std::unique_ptr<bench::server_child> server;
};

loaded_server& environment() {
    static loaded_server e;
    return e;
}

// Arg 1: the window is shown (panel, tray and history); 0: hidden in the tray.
void BM_TimerTick(benchmark::State& state) {
    const bool shown = state.range(0) == 1;
    bench::samples times;
    try {
        loaded_server& e = environment();
        smstream stream(platform::loopback_address(e.server->port()));
        stream.open();
        CoreClient client(stream);
        int day = 0;
        for (auto _ : state) {
            bench::timed(times, [&] {
                const tick_view v = schedule_tick(client, shown, day, false);
                benchmark::DoNotOptimize(v);
                if (shown) client.get_property("history updated", "y", true);
            });
            day = (day + 1) % 7;
        }
        if (client.connection_lost()) state.SkipWithError("connection lost");
        stream.close();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    times.report(state);
}
BENCHMARK(BM_TimerTick)
    ->ArgName("shown")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
