// A tone output for the tests that records the notes. Linked only into tests, benchmarks and
// fuzzers.
#pragma once

#include "platform/beep.h"

namespace platform {

/// Records the notes and rests it is given; as an output, every melody's sink is this one. By
/// default a note or a rest takes no time: the waiter is called with 0 ms, so a stop is still
/// reported. With set_real_time(true) it waits through the waiter for the length like a real
/// sink. Thread-safe.
class FakeToneSink final : public ToneSink, public ToneOutput {
  public:
    struct Note {
        std::uint32_t frequency_hz;
        std::uint32_t length_ms;
        bool operator==(const Note&) const = default;
    };

    void set_real_time(bool real_time);
    /// The notes begun so far, in order (a note cut short by a stop is recorded too).
    std::vector<Note> notes() const;
    /// The lengths of the rests begun so far, in order.
    std::vector<std::uint32_t> rests() const;
    /// How many notes and rests were cut short by a stop.
    int interrupted() const;
    /// How many melodies opened this output, and how many of them finished without a stop.
    /// The notes of the last melody opened are `melody`.
    int opened() const;
    int finished() const;
    std::vector<Tone> melody() const;
    void clear();

    bool beep(std::uint32_t frequency_hz, std::uint32_t length_ms, const ToneWaiter& wait) override;
    bool rest(std::uint32_t length_ms, const ToneWaiter& wait) override;
    void finish(const ToneWaiter& wait) override;
    std::unique_ptr<ToneSink> open(const std::vector<Tone>& melody,
                                   const ToneWaiter& wait) override;

  private:
    bool wait_out(std::uint32_t length_ms, const ToneWaiter& wait);

    mutable std::mutex mutex_;
    bool real_time_ = false;            // guarded by mutex_
    std::vector<Note> notes_;           // guarded by mutex_
    std::vector<std::uint32_t> rests_;  // guarded by mutex_
    int interrupted_ = 0;               // guarded by mutex_
    int opened_ = 0;                    // guarded by mutex_
    int finished_ = 0;                  // guarded by mutex_
    std::vector<Tone> melody_;          // guarded by mutex_
};

}  // namespace platform
