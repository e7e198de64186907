// The recorder of a private sound server, which the warning melody tests and the sound benchmark
// time melodies by: its times must stay on the steady clock when the sound server loses samples.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/testing/pulse_daemon.h"
#include "platform/testing/sound_daemon.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::Recording;
using platform::SoundDaemonKind;
using platform::SoundRecorder;

class SoundRecorderThrough : public ::testing::TestWithParam<SoundDaemonKind> {};

INSTANTIATE_TEST_SUITE_P(Each, SoundRecorderThrough,
                         ::testing::ValuesIn(platform::sound_daemons_to_test()),
                         [](const auto& info) { return platform::to_string(info.param); });

// A sound server held up, as on a busy machine, leaves that time out of what the recorder gets
// (PipeWire does; PulseAudio makes it up). The sound recorded after it sounded when it arrived,
// not that long before: timed by counting samples from the recording's start, every later sound
// would seem to come early, a melody even before it was asked for.
TEST_P(SoundRecorderThrough, TimesStayOnTheClockAfterTheSoundServerHeldUp) {
    const std::unique_ptr<platform::SoundDaemon> daemon = platform::start_sound_daemon(GetParam());
    SoundRecorder recorder(*daemon);
    daemon->pause();
    std::this_thread::sleep_for(2s);
    daemon->resume();
    ASSERT_TRUE(recorder.wait_until(Clock::now() + 300ms));
    const Recording r = recorder.recording();
    const Clock::time_point now = Clock::now();

    // 200 ms of sound before the end of the recording; the margin is for the recorder's delivery
    // on a machine with more work than cores (seen up to 1.05 s), and below the 2 s held up.
    const std::size_t sample = r.samples.size() - Recording::rate / 5;
    const double ago_ms =
        std::chrono::duration<double, std::milli>(now - r.time_of(sample)).count();
    EXPECT_GT(ago_ms, 200);
    EXPECT_LT(ago_ms, 1500);
}

}  // namespace
