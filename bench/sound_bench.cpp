// The time from "play" (what the settings page's Test sound sends) to the first sound of the
// melody, heard the way a parent hears it: the server program, the sound helper pladorn-sound
// started for the melody, and a private sound server whose null sink is recorded: each of
// PulseAudio and PipeWire that is installed here, the benchmark's name ending in the daemon's.
//
// The time is when the recorder received the melody's first sound, on the clock the play was
// sent by: the sound was made after the play, so no sound server that loses or repeats samples
// can make it seem earlier. It includes the recording's own delivery, of which the counters
// delivery_median_us and delivery_p99_us give a lower bound: the arrival less the earliest place
// in the stream that the reads of the next 100 ms allow the sound (Recording::time_of). On
// PipeWire, which hands the recorder its sound a quantum (21 ms) at a time, the bound is about
// 20 ms, where the reads of a whole recording without losses put the delivery near 40 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "bench_stats.h"
#include "platform/testing/pulse_daemon.h"
#include "platform/testing/sound_daemon.h"
#include "server_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::Recording;

// The silence the recording must hold before each play: longer than any rest of a melody (the
// Phone's are 300 ms), so that the melody before is known to be over, not between two notes.
constexpr std::size_t kSilence = Recording::rate * 2 / 5;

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

    // Waits until the last kSilence samples received, all after the first `after`, are silent;
    // returns how many were received then, or nothing when the recording is not silent within
    // 5 s.
    std::optional<std::size_t> wait_for_silence(std::size_t after) const {
        const Clock::time_point deadline = Clock::now() + 5s;
        for (;;) {
            const std::size_t received = recorder.received();
            if (received >= after + kSilence && !recorder.first_sound_since(received - kSilence))
                return received;
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
    }

    // The first sound at or after sample `from`, waited for until `deadline`.
    std::optional<std::size_t> first_sound(std::size_t from, Clock::time_point deadline) const {
        for (;;) {
            if (const std::optional<std::size_t> first = recorder.first_sound_since(from))
                return first;
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
    }

    std::unique_ptr<platform::SoundDaemon> daemon;
    platform::SoundRecorder recorder;
    bench::temp_installation installation;
    std::unique_ptr<bench::server_child> server;
};

void BM_TimeToFirstSound(benchmark::State& state, platform::SoundDaemonKind kind) {
    environment e(kind);
    bench::samples times(32);
    bench::samples delivery(32);
    std::size_t stopped_at = 0;  // samples received when the last stop was answered
    for (auto _ : state) {
        // Silence received after the stop: the melody before, and all of it on its way to the
        // recorder, is over. What sounds after this place is this play's.
        const std::optional<std::size_t> from = e.wait_for_silence(stopped_at);
        if (!from) {
            state.SkipWithError("the recording did not fall silent within 5 s of a stop");
            break;
        }
        const Clock::time_point sent = Clock::now();
        e.play("Siren");
        const std::optional<std::size_t> first = e.first_sound(*from, sent + 8s);
        if (!first) {
            state.SkipWithError("no sound within 8 s");
            break;
        }
        // The reads after the first sound place it in the stream.
        std::this_thread::sleep_for(100ms);
        const Recording r = e.recorder.recording();
        const Clock::time_point heard = r.arrival_of(*first);
        if (heard < sent) {
            state.SkipWithError("a sound arrived before the play was sent");
            break;
        }
        times.add(heard - sent);
        delivery.add(heard - r.time_of(*first));
        // The stop ends the helper and its sound at once.
        e.play("<None>");
        stopped_at = e.recorder.received();
    }
    times.report(state);
    delivery.report(state, "delivery_");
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
