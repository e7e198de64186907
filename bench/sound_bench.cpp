// The time from "play" (what the settings page's Test sound sends) to the first sound of the
// melody, heard the way a parent hears it: the server program, the sound helper pladorn-sound
// started for the melody, and a private sound server whose null sink is recorded: each of
// PulseAudio and PipeWire that is installed here, the benchmark's name ending in the daemon's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bench_stats.h"
#include "platform/testing/pulse_daemon.h"
#include "platform/testing/sound_daemon.h"
#include "server_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The daemon, its recorder and the server that plays through it, made once.
struct environment {
    explicit environment(platform::SoundDaemonKind kind)
        : daemon(platform::start_sound_daemon(kind)), recorder(*daemon) {
        // The server, and through it the helper, take the daemon from the environment.
        ::setenv("PULSE_SERVER", daemon->server().c_str(), 1);
        ::setenv("HOME", daemon->home().c_str(), 1);
        const std::string helper =
            (std::filesystem::path(bench::server_program_path()).parent_path() / "pladorn-sound")
                .string();
        if (!std::filesystem::exists(helper)) throw std::runtime_error(helper + " is missing");
        bench::temp_installation::write_file(installation.registry_file(),
                                             "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"" +
                                                 installation.dir() + "\"\n\"SoundCommand\"=\"" +
                                                 helper + "\"\n");
        server = std::make_unique<bench::server_child>(installation);
    }

    // Sends "play" with the melody's name and reads the status.
    void play(const std::string& melody) {
        smstream stream(platform::loopback_address(server->port()));
        stream.open();
        if (!stream.is_connected()) throw std::runtime_error("cannot connect to the server");
        write_string(stream, command_name::play);
        write_string(stream, melody);
        stream.flush();
        if (read_int32(stream) != 0) throw std::runtime_error("play failed");
    }

    std::unique_ptr<platform::SoundDaemon> daemon;
    platform::SoundRecorder recorder;
    bench::temp_installation installation;
    std::unique_ptr<bench::server_child> server;
};

void BM_TimeToFirstSound(benchmark::State& state, platform::SoundDaemonKind kind) {
    environment e(kind);
    bench::samples times(32);
    for (auto _ : state) {
        const Clock::time_point sent = Clock::now();
        e.play("Siren");
        std::size_t first = 0;
        platform::Recording r;
        const Clock::time_point deadline = sent + 5s;
        for (;;) {
            r = e.recorder.recording();
            first = r.first_sound(r.index_at(sent));
            if (first < r.samples.size() || Clock::now() > deadline) break;
            std::this_thread::sleep_for(1ms);
        }
        if (first == r.samples.size()) {
            state.SkipWithError("no sound within 5 s");
            break;
        }
        times.add(r.time_of(first) - sent);
        // Silence before the next run: the stop ends the helper and its sound at once.
        e.play("<None>");
        std::this_thread::sleep_for(300ms);
    }
    times.report(state);
}

}  // namespace

int main(int argc, char** argv) {
    for (const platform::SoundDaemonKind kind : platform::sound_daemons_to_test()) {
        benchmark::RegisterBenchmark(("BM_TimeToFirstSound/" + platform::to_string(kind)).c_str(),
                                     BM_TimeToFirstSound, kind)
            ->Iterations(20)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
