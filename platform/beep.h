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

/// Records the notes it is given. By default a note takes no time: the waiter is called with 0
/// ms, so a stop is still reported. With set_real_time(true) it waits through the waiter for the
/// note's length like the real sink. Thread-safe.
class FakeToneSink final : public ToneSink {
  public:
    struct Note {
        std::uint32_t frequency_hz;
        std::uint32_t length_ms;
        bool operator==(const Note&) const = default;
    };

    void set_real_time(bool real_time);
    /// The notes begun so far, in order (a note cut short by a stop is recorded too).
    std::vector<Note> notes() const;
    /// How many notes were cut short by a stop.
    int interrupted() const;
    void clear();

    bool beep(std::uint32_t frequency_hz, std::uint32_t length_ms, const ToneWaiter& wait) override;

  private:
    mutable std::mutex mutex_;
    bool real_time_ = false;   // guarded by mutex_
    std::vector<Note> notes_;  // guarded by mutex_
    int interrupted_ = 0;      // guarded by mutex_
};

}  // namespace platform
