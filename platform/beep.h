// Tones for the warning melodies. A melody sounds through the sound card of the person at the
// computer: the sound server (PulseAudio, or PipeWire's PulseAudio service) of the active
// graphical session, through our helper `pladorn-sound` run as that session's user, or directly
// when the server itself runs inside the session (sound_output.h). With no such sound server it
// sounds on the PC speaker through the Linux input device that reports the tone capability;
// with neither, each note only waits for its length, so melodies keep their timing, and the log
// says once per server run why nothing can sound. A melody can be stopped between and inside
// notes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

/// One step of a melody: a tone of `frequency_hz` for `length_ms`, or a silence of `length_ms`
/// when `frequency_hz` is 0.
struct Tone {
    std::uint32_t frequency_hz = 0;
    std::uint32_t length_ms = 0;
    bool operator==(const Tone&) const = default;
};

/// Waits up to the given time. Returns true when the whole time passed, false when the caller
/// was asked to stop (the wait then returns at once; a wait of 0 only asks whether to stop). A
/// melody thread passes its own stoppable wait, e.g. system_spec::Thread::wait_for.
using ToneWaiter = std::function<bool(std::chrono::milliseconds)>;

/// Where one melody sounds, one note at a time. One melody thread at a time calls it.
class ToneSink {
  public:
    virtual ~ToneSink() = default;

    /// Sounds `frequency_hz` for `length_ms`, waiting through `wait`, and silences the device
    /// before returning, also when the wait was cut short. Returns false when `wait` reported a
    /// stop. A frequency the device cannot play is a silent wait.
    virtual bool beep(std::uint32_t frequency_hz, std::uint32_t length_ms,
                      const ToneWaiter& wait) = 0;

    /// A silence of `length_ms`, waited through `wait`; false on a stop. A sink that streams
    /// samples sends the silence too, so that its stream never runs dry between notes.
    virtual bool rest(std::uint32_t length_ms, const ToneWaiter& wait) {
        return wait(std::chrono::milliseconds(length_ms));
    }

    /// Called once after the last note of a melody that was not stopped: lets the sound still
    /// on its way play out, for a bounded time, waiting through `wait`. Destroying a sink
    /// without it ends its sound at once.
    virtual void finish(const ToneWaiter& wait) {}
};

/// Where melodies sound: opens a sink for each melody.
class ToneOutput {
  public:
    virtual ~ToneOutput() = default;

    /// Opens the sink of one melody, whose `beep` and `rest` calls then follow `melody` in
    /// order, each at its time. It may take a moment (a helper program starts), waited through
    /// `wait`; returns null when `wait` reported a stop meanwhile. One melody thread at a time
    /// calls it.
    virtual std::unique_ptr<ToneSink> open(const std::vector<Tone>& melody,
                                           const ToneWaiter& wait) = 0;
};

/// The PC speaker: the first /dev/input/event* device that reports the tone capability and can
/// be opened for writing; null when there is none.
std::unique_ptr<ToneSink> open_pc_speaker(const std::string& input_dir = "/dev/input");

/// A tone sink that plays nothing: only waits.
std::unique_ptr<ToneSink> make_silent_tone_sink();

/// A wait that just sleeps, for callers without a stop of their own.
bool sleep_waiter(std::chrono::milliseconds duration);

}  // namespace platform
