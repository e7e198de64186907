// The server program measured from outside, as a user's machine runs it: protocol round trips
// while the main cycle runs, the CPU it uses and what it writes to the disk while idle among 400
// other processes, what it writes while one program plays, and how soon a forbidden program ends
// after it starts, also while another process writes to the same file system and when it is run
// through the dynamic loader. The server runs on a temporary installation whose database holds 100
// programs, 8 users and 10^4 history entries, plus one program that is never allowed and one that
// may play. The changes that the administrator saves (one changing command, and the limits
// dialog's whole save) and what they cost another connection's requests are measured on a second
// server whose database holds 10^5 history entries, and how soon a new copy of a 200 MB game that
// is never allowed ends, also behind files of its size that are no copies of it, on a third
// whose never allowed program is that game. Every process started here is ended by pid before
// the program exits.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bench_stats.h"
#include "bench/server_harness.h"
#include "bench/unique_bytes.h"
#include "common/encoding.h"
#include "common/protocol.h"
#include "common/rule.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/testing/elf_program.h"
#include "platform/testing/fake_beep.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_processes.h"
#include "server/core/zr_core.h"
#include "server/service/database_file.h"
#include "server/service/defaults.h"

namespace {

constexpr int extra_processes = 400;

// The seconds the idle CPU is measured over: 60, or $PLADORN_BENCH_IDLE_SECONDS (1 to 600).
int idle_seconds() {
    const char* given = std::getenv("PLADORN_BENCH_IDLE_SECONDS");
    const int seconds = given ? std::atoi(given) : 60;
    return seconds >= 1 && seconds <= 600 ? seconds : 60;
}

// The seconds the writes while a program plays are measured over.
constexpr int playing_seconds = 30;

// The history entries of the second server's database.
constexpr int large_history = 100000;

// The administrator's login in the second server's database.
constexpr const char* admin_name = "admin";
constexpr const char* admin_password = "bench";

// The database the server starts with: 100 programs, 8 users and `runs` history entries.
// `blocked_path` is a program whose rule has no allowed window, so the server closes it
// whenever it runs; `allowed_path` one that may play for hours. With `with_login` the first run
// is done and the administrator logs in as admin_name with admin_password.
std::vector<std::uint8_t> make_database(const std::string& blocked_path,
                                        const std::string& allowed_path, int runs = 10000,
                                        bool with_login = false) {
    zr_core core(core_services{std::make_shared<platform::FakeClock>(),
                               std::make_shared<platform::FakeProcesses>(),
                               std::make_shared<platform::FakeToneSink>()});
    fill_new_database(core);
    auto add = [&](const std::string& name, const std::string& path, bool allowed) {
        rule own("Program rule", period_kind::day);
        own.add_subrule(fixed_rule::main, 1);
        if (!allowed) own.intervals.clear();
        program p;
        p.name = name;
        p.paths = {path};
        p.rule_id = core.add_rule(own);
        return core.add_program(p);
    };
    for (int i = 0; i < 100; ++i)
        add("Game " + std::to_string(i), "/opt/games/game-" + std::to_string(i) + "/game.exe",
            true);
    add("Blocked game", blocked_path, false);
    add("Allowed game", allowed_path, true);
    user_map_type users;
    for (int u = 0; u < 8; ++u) users[u] = user_entry("user " + std::to_string(u));
    core.set_users(users);
    const boost::posix_time::ptime first(boost::gregorian::date(2020, 1, 6));
    for (int i = 0; i < runs; ++i) {
        const auto start = first + boost::posix_time::minutes(37 * i);
        core.run_history.add("Game " + std::to_string(i % 100), start,
                             start + boost::posix_time::minutes(25), i % 8);
    }
    if (with_login) {
        // A plain password, as an older database holds it: the first login stores its hash.
        core.set_property("user.username", admin_name);
        core.set_property("user.password", admin_password);
        core.set_property("first_run", "n");
    }
    return encode_database(core);
}

// The installation, the 400 idle processes and the server, made on first use and ended at the
// end of main.
struct environment {
    environment() : crowd(extra_processes) {
        std::filesystem::create_directories(installation.root() + "/games");
        blocked_path = unique_sleep(installation.root() + "/games/blocked-game", 0);
        allowed_path = unique_sleep(installation.root() + "/games/allowed-game", 1);
        const auto image = make_database(blocked_path, allowed_path);
        installation.write_file(installation.database_path(),
                                std::string(image.begin(), image.end()));
        server = std::make_unique<bench::server_child>(installation);
    }

    // A copy of `sleep` at `path`, a program of the database. The server recognises copies of
    // a program by the size and the checksum of its file and treats them as that program
    // wherever they run, so the copy gets a size of its own (`copy` tells the copies made here
    // apart): no other `sleep` on the machine (ours above, or anybody's) may look like it.
    std::string unique_sleep(const std::string& path, int copy) const {
        std::filesystem::copy_file(
            std::filesystem::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep", path);
        std::ofstream tail(path, std::ios::binary | std::ios::app);
        tail << "pladorn-bench " << ::getpid() << ' ' << path
             << std::string(1000 + ::getpid() % 1000 + copy, '#');
        if (!tail.flush()) throw std::runtime_error("cannot make the program " + path);
        return path;
    }

    bench::temp_installation installation;
    bench::idle_processes crowd;
    std::string blocked_path;
    std::string allowed_path;
    std::unique_ptr<bench::server_child> server;
};

std::unique_ptr<environment> g_environment;

environment& env() {
    if (!g_environment) g_environment = std::make_unique<environment>();
    return *g_environment;
}

// The second server, on a database of 10^5 history entries (about 2 MiB, as a few years of
// play make it), for the changes the administrator saves. Made on first use, ended at the end
// of main.
struct large_environment {
    large_environment() {
        const auto image =
            make_database(installation.root() + "/games/blocked-game",
                          installation.root() + "/games/allowed-game", large_history, true);
        installation.write_file(installation.database_path(),
                                std::string(image.begin(), image.end()));
        server = std::make_unique<bench::server_child>(installation);
    }

    bench::temp_installation installation;
    std::unique_ptr<bench::server_child> server;
};

std::unique_ptr<large_environment> g_large_environment;

large_environment& large_env() {
    if (!g_large_environment) g_large_environment = std::make_unique<large_environment>();
    return *g_large_environment;
}

// One client connection, as the administration client holds it.
class client {
  public:
    explicit client(std::uint16_t port) : stream_(platform::loopback_address(port)) {
        stream_.open();
        if (!stream_.is_connected()) throw std::runtime_error("cannot connect to the server");
    }

    // "get progs count": status, then the count.
    void progs_count() {
        write_string(stream_, command_name::get_progs_count);
        stream_.flush();
        const std::int32_t status = read_int32(stream_);
        read_int32(stream_);  // the count
        if (status != 0) throw std::runtime_error("get progs count failed");
    }

    // "get rule" of the main rule: status, then the rule record.
    void main_rule() {
        write_string(stream_, command_name::get_rule);
        write_int32(stream_, fixed_rule::main);
        stream_.flush();
        const std::int32_t status = read_int32(stream_);
        if (status != 0) throw std::runtime_error("get rule failed");
        benchmark::DoNotOptimize(read_rule(stream_));
    }

    void call(bool rule) { rule ? main_rule() : progs_count(); }

    // "auth" as the administrator.
    void login(const std::string& name, const std::string& password) {
        write_string(stream_, command_name::auth);
        write_string(stream_, name);
        write_string(stream_, password);
        stream_.flush();
        if (read_int32(stream_) != 0) throw std::runtime_error("auth failed");
    }

    // "get rule": the rule record.
    rule get_rule(std::int32_t id) {
        write_string(stream_, command_name::get_rule);
        write_int32(stream_, id);
        stream_.flush();
        if (read_int32(stream_) != 0) throw std::runtime_error("get rule failed");
        return read_rule(stream_);
    }

    // "set rule": the status alone.
    void set_rule(std::int32_t id, const rule& record) {
        write_string(stream_, command_name::set_rule);
        write_int32(stream_, id);
        write_rule(stream_, record);
        stream_.flush();
        if (read_int32(stream_) != 0) throw std::runtime_error("set rule failed");
    }

  private:
    smstream stream_;
};

// Arguments: clients (1 or 2), command (0 "get progs count", 1 "get rule"). The second client
// sends the same command as fast as it can on its own connection the whole time.
void BM_ProtocolRoundTrip(benchmark::State& state) {
    environment& e = env();
    const bool rule = state.range(1) == 1;
    std::atomic<bool> stop{false};
    bench::samples times, other_times;
    std::thread other;
    if (state.range(0) == 2) {
        other = std::thread([&] {
            client second(e.server->port());
            while (!stop.load()) bench::timed(other_times, [&] { second.call(rule); });
        });
    }
    try {
        client first(e.server->port());
        for (auto _ : state) bench::timed(times, [&] { first.call(rule); });
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    stop = true;
    if (other.joinable()) other.join();
    times.append(other_times);
    times.report(state);
}
BENCHMARK(BM_ProtocolRoundTrip)
    ->ArgNames({"clients", "get_rule"})
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A limit of whole minutes that differs from the last one sent, so that every request changes
// what the database records.
std::int32_t next_limit(std::int32_t& minutes) {
    minutes = minutes % 600 + 1;
    return minutes * 60;
}

// One changing command, as the administrator's client sends it: "set rule" of a weekday's
// schedule with a new day limit of user 0, on the server whose database holds 10^5 history
// entries. The round trip includes whatever the server does before it answers.
void BM_ChangingRoundTrip(benchmark::State& state) {
    large_environment& e = large_env();
    bench::samples times(4096);
    try {
        client admin(e.server->port());
        admin.login(admin_name, admin_password);
        rule monday = admin.get_rule(fixed_rule::monday);
        std::int32_t minutes = 0;
        for (auto _ : state) {
            monday.limits[0] = next_limit(minutes);
            bench::timed(times, [&] { admin.set_rule(fixed_rule::monday, monday); });
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    times.report(state);
    state.counters["history"] = large_history;
}
BENCHMARK(BM_ChangingRoundTrip)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a change costs the others: "get progs count" round trips on one connection while a
// second connection sends changing commands ("set rule") as fast as they are answered, on the
// server whose database holds 10^5 history entries. A change holds the global mutex while the
// image is taken, never while it is written.
void BM_ReadWhileChanging(benchmark::State& state) {
    large_environment& e = large_env();
    bench::samples times;
    std::atomic<bool> stop{false};
    std::atomic<long> changes{0};
    std::thread changer([&] {
        try {
            client admin(e.server->port());
            admin.login(admin_name, admin_password);
            rule tuesday = admin.get_rule(fixed_rule::of_day(1));
            std::int32_t minutes = 0;
            while (!stop.load()) {
                tuesday.limits[0] = next_limit(minutes);
                admin.set_rule(fixed_rule::of_day(1), tuesday);
                ++changes;
            }
        } catch (const std::exception&) {
            // Reported below: no changes were made.
        }
    });
    try {
        client reader(e.server->port());
        for (auto _ : state) bench::timed(times, [&] { reader.progs_count(); });
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    stop = true;
    changer.join();
    if (changes.load() == 0) state.SkipWithError("the changing connection made no change");
    times.report(state);
    state.counters["changes"] = static_cast<double>(changes.load());
}
BENCHMARK(BM_ReadWhileChanging)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The limits dialog's whole save, as the client makes it: for each of the seven weekday rules
// and the week rule, "get rule" and then "set rule" with the new limit of the user shown; 16
// requests one after another, on the server whose database holds 10^5 history entries.
void BM_LimitsSave(benchmark::State& state) {
    large_environment& e = large_env();
    bench::samples times(256);
    try {
        client admin(e.server->port());
        admin.login(admin_name, admin_password);
        std::int32_t minutes = 0;
        for (auto _ : state) {
            const std::int32_t limit = next_limit(minutes);
            bench::timed(times, [&] {
                for (int slot = 0; slot < 8; ++slot) {
                    const std::int32_t id = slot < 7 ? fixed_rule::of_day(slot) : fixed_rule::week;
                    rule update = admin.get_rule(id);
                    update.limits[0] = slot < 7 ? limit : 7 * limit;
                    admin.set_rule(id, update);
                }
            });
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    times.report(state);
    state.counters["requests"] = 16;
}
BENCHMARK(BM_LimitsSave)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference for the round trips: 8 bytes there and 8 back over a loopback TCP connection
// to a thread of this process, the least any request and reply can cost on this machine.
void BM_LoopbackEchoRoundTrip(benchmark::State& state) {
    int listener = platform::make_listener(0, 1);
    const std::uint16_t port = platform::bound_port(listener);
    std::thread echo([listener] {
        smstream peer(listener, platform::loopback_address(0));
        peer.open();
        try {
            for (;;) {
                const std::uint64_t value = read_uint64(peer);
                write_uint64(peer, value);
                peer.flush();
            }
        } catch (const stream_exception&) {
        }
    });
    bench::samples times;
    {
        smstream stream(platform::loopback_address(port));
        stream.open();
        std::uint64_t value = 0;
        for (auto _ : state) {
            bench::timed(times, [&] {
                write_uint64(stream, value);
                stream.flush();
                value = read_uint64(stream);
            });
        }
        stream.close();
    }
    echo.join();
    platform::close_socket(listener);
    times.report(state);
}
BENCHMARK(BM_LoopbackEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// CPU time of the calling thread so far, in seconds.
double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The least an idle server can cost here: two threads that wake every 100 ms and do nothing,
// as the main cycle and the kill-message check must. Runs beside the server's measurement, so
// both see the same machine.
class wakeup_floor {
  public:
    wakeup_floor() {
        for (auto& t : threads_) t = std::thread([this] { run(); });
    }
    // Stops the threads and returns their CPU time in seconds.
    double stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
        return cpu_;
    }

  private:
    void run() {
        const double start = thread_cpu_seconds();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) wake_.wait_for(lock, std::chrono::milliseconds(100));
        cpu_ += thread_cpu_seconds() - start;
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by mutex_
    double cpu_ = 0;     // guarded by mutex_
    std::thread threads_[2];
};

// The server's own CPU use while nobody talks to it, with 400 more processes on the machine,
// and what it writes meanwhile: the database file's replacements and the bytes sent to the disk.
void BM_ServerIdleCpu(benchmark::State& state) {
    environment& e = env();
    const pid_t server = e.server->pid();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // settle after the clients
        bench::replacement_counter saves(e.installation.dir() + "/Data", "pladorn.db");
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = bench::cpu_seconds(server);
        const std::uint64_t bytes_start = bench::written_bytes(server);
        wakeup_floor floor;
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
        const double cpu = bench::cpu_seconds(server) - cpu_start;
        const double bytes = static_cast<double>(bench::written_bytes(server) - bytes_start);
        const double floor_cpu = floor.stop();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["wakeup_floor_percent"] = 100.0 * floor_cpu / wall;
        state.counters["seconds"] = wall;
        state.counters["db_writes_per_minute"] = 60.0 * static_cast<double>(saves.count()) / wall;
        state.counters["bytes_per_hour"] = 3600.0 * bytes / wall;
    }
    state.counters["processes"] = static_cast<double>(e.crowd.size());
    state.counters["db_bytes"] =
        static_cast<double>(std::filesystem::file_size(e.installation.database_path()));
}
BENCHMARK(BM_ServerIdleCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What the server writes while one allowed program plays: its used time changes every second,
// so the database is saved once a second.
void BM_ServerWhilePlaying(benchmark::State& state) {
    environment& e = env();
    const pid_t server = e.server->pid();
    for (auto _ : state) {
        const pid_t game = bench::spawn({e.allowed_path, "3600"}, {});
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the server sees it start
        bench::replacement_counter saves(e.installation.dir() + "/Data", "pladorn.db");
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = bench::cpu_seconds(server);
        const std::uint64_t bytes_start = bench::written_bytes(server);
        std::this_thread::sleep_for(std::chrono::seconds(playing_seconds));
        const double cpu = bench::cpu_seconds(server) - cpu_start;
        const double bytes = static_cast<double>(bench::written_bytes(server) - bytes_start);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool still_playing = !bench::reap(game, std::chrono::milliseconds(0));
        if (still_playing) bench::end_child(game);
        if (!still_playing) {
            state.SkipWithError("the allowed program ended while it played");
            break;
        }
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["seconds"] = wall;
        state.counters["db_writes_per_minute"] = 60.0 * static_cast<double>(saves.count()) / wall;
        state.counters["bytes_per_hour"] = 3600.0 * bytes / wall;
    }
}
BENCHMARK(BM_ServerWhilePlaying)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// From the start of a forbidden program to its end, once an iteration: `argv` is started and
// waited for; the server asks it to quit, which ends it.
void time_forbidden_ends(benchmark::State& state, const std::vector<std::string>& argv,
                         bench::samples& times) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = bench::spawn(argv, {});
        if (!bench::reap(pid, std::chrono::seconds(5))) {
            bench::end_child(pid, SIGKILL);
            state.SkipWithError("the forbidden program was not ended within 5 s");
            break;
        }
        times.add(std::chrono::steady_clock::now() - start);
    }
}

void BM_ForbiddenProgramEnd(benchmark::State& state) {
    environment& e = env();
    bench::samples times(64);
    time_forbidden_ends(state, {e.blocked_path, "30"}, times);
    times.report(state);
}
BENCHMARK(BM_ForbiddenProgramEnd)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the forbidden program run through the dynamic loader that it names
// (`/lib64/ld-linux-x86-64.so.2 <game> 30`): the process's own file is the loader, and the server
// knows it by the program that the loader maps. The program's mark (see unique_sleep) follows
// its last segment, where the loader, which refuses a program whose ELF header padding is not
// zero, does not look.
void BM_ForbiddenProgramEndThroughLoader(benchmark::State& state) {
    environment& e = env();
    const std::string loader = platform::dynamic_loader_of(e.blocked_path);
    if (loader.empty()) {
        state.SkipWithError("the forbidden program names no dynamic loader that can be run");
        return;
    }
    bench::samples times(64);
    time_forbidden_ends(state, {loader, e.blocked_path, "30"}, times);
    times.report(state);
}
BENCHMARK(BM_ForbiddenProgramEndThroughLoader)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The size of the big game's tail: with it the game is a little over 200 MB.
constexpr std::uint64_t big_game_tail = 200000000;

// A copy of `sleep` at `path` with a tail of `bytes` bytes that no other file holds: a game of
// that size, which the kernel runs as `sleep`, since it maps only the segments that the headers
// name.
std::string big_sleep(const std::string& path, std::uint64_t bytes) {
    std::filesystem::copy_file(
        std::filesystem::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep", path);
    std::ofstream tail(path, std::ios::binary | std::ios::app);
    bench::write_unique_bytes(tail, bytes);
    if (!tail.flush()) throw std::runtime_error("cannot make the program " + path);
    return path;
}

// A third server, for the copies of a 200 MB game: its database is the first server's with the
// 200 MB game as the program that is never allowed, on an installation of its own, beside the
// first server and its 400 idle processes. Made on first use, ready once the server has read the
// game's checksum (at its start, on its checksum reader's thread); ended at the end of main.
struct big_game_environment {
    big_game_environment() {
        env();  // the 400 idle processes
        std::filesystem::create_directories(installation.root() + "/games");
        game_path = big_sleep(installation.root() + "/games/big-game", big_game_tail);
        const auto image = make_database(game_path, installation.root() + "/games/allowed-game");
        installation.write_file(installation.database_path(),
                                std::string(image.begin(), image.end()));
        server = std::make_unique<bench::server_child>(installation);
        wait_for_checksum();
    }

    // Until the server's log says that it knows the game by its file.
    void wait_for_checksum() const {
        const std::string log = installation.dir() + "/Logs/pladorn.log";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            if (text.find("Program Blocked game is known by the file at") != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the server did not read the big game's checksum; see " + log);
    }

    bench::temp_installation installation;
    std::string game_path;
    std::unique_ptr<bench::server_child> server;
};

std::unique_ptr<big_game_environment> g_big_game_environment;

big_game_environment& big_game_env() {
    if (!g_big_game_environment) g_big_game_environment = std::make_unique<big_game_environment>();
    return *g_big_game_environment;
}

// A copy of the 200 MB game at another path, started once an iteration and waited for until the
// server ends it. Each copy is a new file, made before it starts (untimed) and removed after, so
// the server reads its checksum, on its checksum reader's thread, before it knows the copy for
// the game; the copy's pages are in the page cache as the copy left them.
void BM_BlockedLargeCopyEnd(benchmark::State& state) {
    big_game_environment& e = big_game_env();
    bench::samples times(8);
    int copies = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path =
            e.installation.root() + "/games/copy-" + std::to_string(++copies) + ".exe";
        std::filesystem::copy_file(e.game_path, path);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = bench::spawn({path, "30"}, {});
        const bool ended = bench::reap(pid, std::chrono::seconds(10));
        if (ended) times.add(std::chrono::steady_clock::now() - start);
        if (!ended) bench::end_child(pid, SIGKILL);
        std::filesystem::remove(path);
        if (!ended) {
            state.SkipWithError("the copy was not ended within 10 s");
            break;
        }
    }
    times.report(state);
    state.counters["game_MB"] = static_cast<double>(std::filesystem::file_size(e.game_path)) / 1e6;
}
BENCHMARK(BM_BlockedLargeCopyEnd)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// What runs beside a new copy of the 200 MB game: files of the game's size that are no copies.
enum class decoy_kind {
    holes,                // 60 copies of sleep with a hole up to the game's size
    holes_after_chmod,    // the same, run, ended and changed by a chmod before they run again
    near_copies,          // 20 copies of the game with one byte of its tail changed, on the disk
    flood_after_restart,  // 1,100 holes, run by a server started anew before the first copy
};

// The same copy started right behind decoys, which run until it has ended. Each hole decoy is
// `cp sleep dN; truncate -s SIZE dN`, which takes no disk space and, read whole, costs the
// server a read of 200 MB; a near-copy agrees with the game at every sampled block, is held to
// the game's rule (ended as the copy is) and read whole until it ends. The decoys are made once,
// the copy once an iteration; everything but the copy's start and end is untimed.
void BM_BlockedLargeCopyEndBehindDecoys(benchmark::State& state, decoy_kind kind) {
    big_game_environment& e = big_game_env();
    const std::uint64_t size = std::filesystem::file_size(e.game_path);
    const int count = kind == decoy_kind::near_copies           ? 20
                      : kind == decoy_kind::flood_after_restart ? 1100
                                                                : 60;
    const std::string sleep =
        std::filesystem::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep";
    std::vector<std::string> decoys;
    for (int i = 0; i < count; ++i) {
        const std::string path = e.installation.root() + "/games/decoy-" + std::to_string(i);
        std::filesystem::remove(path);
        if (kind == decoy_kind::near_copies) {
            std::filesystem::copy_file(e.game_path, path);
            std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(static_cast<std::streamoff>(size - 1 - static_cast<std::uint64_t>(i)));
            file.put('~');
        } else {
            std::filesystem::copy_file(sleep, path);
            std::filesystem::resize_file(path, size);
        }
        decoys.push_back(path);
    }
    if (kind == decoy_kind::flood_after_restart) {
        // The game's blocks then come from the database, as after a reboot.
        e.server.reset();
        e.server = std::make_unique<bench::server_child>(e.installation);
    }
    const auto start_decoys = [&] {
        std::vector<pid_t> pids;
        for (const std::string& path : decoys) pids.push_back(bench::spawn({path, "60"}, {}));
        return pids;
    };
    const auto end_decoys = [](const std::vector<pid_t>& pids) {
        for (const pid_t pid : pids) bench::end_child(pid, SIGKILL);
    };
    bench::samples times(8);
    int copies = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path =
            e.installation.root() + "/games/decoyed-copy-" + std::to_string(++copies) + ".exe";
        std::filesystem::copy_file(e.game_path, path);
        if (kind == decoy_kind::holes_after_chmod) {
            // Seen once by the server, then each is another file to it.
            const std::vector<pid_t> seen = start_decoys();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            end_decoys(seen);
            const auto mode = copies % 2 == 0 ? std::filesystem::perms::owner_all
                                              : std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_exec;
            for (const std::string& decoy : decoys) std::filesystem::permissions(decoy, mode);
        }
        const std::vector<pid_t> running = start_decoys();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = bench::spawn({path, "30"}, {});
        const bool ended = bench::reap(pid, std::chrono::seconds(30));
        if (ended) times.add(std::chrono::steady_clock::now() - start);
        state.PauseTiming();
        if (!ended) bench::end_child(pid, SIGKILL);
        end_decoys(running);
        std::filesystem::remove(path);
        state.ResumeTiming();
        if (!ended) {
            state.SkipWithError("the copy was not ended within 30 s");
            break;
        }
    }
    for (const std::string& decoy : decoys) std::filesystem::remove(decoy);
    times.report(state);
    state.counters["decoys"] = count;
}
BENCHMARK_CAPTURE(BM_BlockedLargeCopyEndBehindDecoys, holes, decoy_kind::holes)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BlockedLargeCopyEndBehindDecoys, holes_after_chmod,
                  decoy_kind::holes_after_chmod)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BlockedLargeCopyEndBehindDecoys, near_copies, decoy_kind::near_copies)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BlockedLargeCopyEndBehindDecoys, flood_after_restart,
                  decoy_kind::flood_after_restart)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The server's CPU while 30 near-copies of the 200 MB game run again and again for 10 s: each
// round starts them all, waits until the server has ended them (each is held to the blocked
// game's rule from the read of its blocks) or a second has passed, and ends what is left.
void BM_ServerCpuWhileNearCopiesRunAgain(benchmark::State& state) {
    big_game_environment& e = big_game_env();
    const std::uint64_t size = std::filesystem::file_size(e.game_path);
    std::vector<std::string> near;
    for (int i = 0; i < 30; ++i) {
        const std::string path = e.installation.root() + "/games/again-" + std::to_string(i);
        std::filesystem::remove(path);
        std::filesystem::copy_file(e.game_path, path);
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(size - 1 - static_cast<std::uint64_t>(i)));
        file.put('~');
        near.push_back(path);
    }
    const pid_t server = e.server->pid();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = bench::cpu_seconds(server);
        int rounds = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            std::vector<pid_t> pids;
            for (const std::string& path : near) pids.push_back(bench::spawn({path, "60"}, {}));
            const auto round_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            for (const pid_t pid : pids) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    round_end - std::chrono::steady_clock::now());
                if (!bench::reap(pid, std::max(left, std::chrono::milliseconds(0))))
                    bench::end_child(pid, SIGKILL);
            }
            ++rounds;
        }
        const double cpu = bench::cpu_seconds(server) - cpu_start;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["rounds"] = rounds;
    }
    for (const std::string& path : near) std::filesystem::remove(path);
}
BENCHMARK(BM_ServerCpuWhileNearCopiesRunAgain)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Another process that keeps the disk busy: `dd` writes a 256 MB file into `folder` and syncs
// it, again and again, until the object goes. Each `dd` is started, waited for and, at the
// end, ended by pid on a thread of ours.
class disk_writer {
  public:
    explicit disk_writer(const std::string& folder)
        : file_(folder + "/busy-disk"), thread_([this] { run(); }) {}
    ~disk_writer() {
        stop_ = true;
        thread_.join();
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }
    disk_writer(const disk_writer&) = delete;
    disk_writer& operator=(const disk_writer&) = delete;

    // The files written whole so far, or -1 when `dd` could not be started.
    int files() const { return files_.load(); }

  private:
    void run() {
        const std::string dd = std::filesystem::exists("/bin/dd") ? "/bin/dd" : "/usr/bin/dd";
        while (!stop_.load()) {
            pid_t pid = -1;
            try {
                pid = bench::spawn(
                    {dd, "if=/dev/zero", "of=" + file_, "bs=1M", "count=256", "conv=fsync"}, {});
            } catch (const std::exception&) {
                files_ = -1;
                return;
            }
            bool ended = false;
            while (!(ended = bench::reap(pid, std::chrono::milliseconds(50)))) {
                if (stop_.load()) break;
            }
            if (!ended) {
                bench::end_child(pid, SIGKILL);
                return;
            }
            ++files_;
        }
    }

    std::string file_;
    std::atomic<bool> stop_{false};
    std::atomic<int> files_{0};
    std::thread thread_;  // last: it uses the members above
};

// The same while another process writes to the file system of the database (a local user who
// keeps the disk busy) and the allowed program plays, so that the server saves its used time
// every second and each of those saves syncs behind the other process's writes.
void BM_ForbiddenProgramEndWhileDiskBusy(benchmark::State& state) {
    environment& e = env();
    const pid_t game = bench::spawn({e.allowed_path, "3600"}, {});
    bench::samples times(64);
    {
        disk_writer writer(e.installation.root());
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the writes and saves under way
        time_forbidden_ends(state, {e.blocked_path, "30"}, times);
        if (writer.files() < 0) state.SkipWithError("dd could not be started");
        state.counters["files_written"] = writer.files();
    }
    const bool still_playing = !bench::reap(game, std::chrono::milliseconds(0));
    if (still_playing) bench::end_child(game);
    times.report(state);
}
BENCHMARK(BM_ForbiddenProgramEndWhileDiskBusy)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int result = 0;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "server benchmark failed: %s\n", error.what());
        result = 1;
    }
    g_big_game_environment.reset();
    g_large_environment.reset();
    g_environment.reset();  // ends the servers and the idle processes
    benchmark::Shutdown();
    return result;
}
