#include "platform/testing/fake_beep.h"

namespace platform {

void FakeToneSink::set_real_time(bool real_time) {
    std::lock_guard<std::mutex> lock(mutex_);
    real_time_ = real_time;
}

std::vector<FakeToneSink::Note> FakeToneSink::notes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
}

int FakeToneSink::interrupted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_;
}

void FakeToneSink::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.clear();
    interrupted_ = 0;
}

bool FakeToneSink::beep(std::uint32_t frequency_hz, std::uint32_t length_ms,
                        const ToneWaiter& wait) {
    bool real_time;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(Note{frequency_hz, length_ms});
        real_time = real_time_;
    }
    // Without real time the note takes no time, but a stop is still seen: a zero wait reports it.
    const bool completed =
        wait(real_time ? std::chrono::milliseconds(length_ms) : std::chrono::milliseconds(0));
    if (!completed) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++interrupted_;
    }
    return completed;
}

}  // namespace platform
