// A tone sink for the tests that records the notes. Linked only into tests, benchmarks and fuzzers.
#pragma once

#include "platform/beep.h"

namespace platform {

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
