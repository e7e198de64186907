// Tones for the warning melodies: the PC speaker through the Linux input device that can play
// tones, or a silent wait of the same length where there is none, so melodies keep their timing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

/// Waits up to the given time. Returns true when the whole time passed, false when the caller
/// was asked to stop (the wait then returns at once). A melody thread passes its own stoppable
/// wait, e.g. system_spec::Thread::wait_for.
using ToneWaiter = std::function<bool(std::chrono::milliseconds)>;

/// A device that sounds one tone at a time.
class ToneSink {
  public:
    virtual ~ToneSink() = default;

    /// Sounds `frequency_hz` for `length_ms`, waiting through `wait`, and silences the device
    /// before returning, also when the wait was cut short. Returns false when `wait` reported a
    /// stop. A frequency the device cannot play (below 20 Hz or above 32767 Hz) is a silent wait.
    /// One melody thread at a time may call it.
    virtual bool beep(std::uint32_t frequency_hz, std::uint32_t length_ms,
                      const ToneWaiter& wait) = 0;
};

/// The machine's tone sink: the first /dev/input/event* device that reports the tone capability
/// and can be opened for writing; otherwise silent waits. The device is searched once, here.
std::unique_ptr<ToneSink> make_linux_tone_sink(const std::string& input_dir = "/dev/input");

/// A tone sink that plays nothing: only waits.
std::unique_ptr<ToneSink> make_silent_tone_sink();

/// A wait that just sleeps, for callers without a stop of their own.
bool sleep_waiter(std::chrono::milliseconds duration);

}  // namespace platform
