/*
 * Records tones instead of playing them. open() counts the melody, keeps its tones and returns a
 * ForwardingSink that sends each beep, rest and finish back to this same object, so the notes of
 * every melody land in one shared record. beep and rest append under the mutex, then release it
 * before waiting, so getters such as notes() are not blocked during a real-time wait. wait_out
 * chooses the wait length from real_time_ and counts a stop when the waiter answers false. Every
 * getter returns a copy taken under the mutex.
 */
#include "platform/testing/fake_beep.h"

namespace platform {
namespace {

// A melody's sink on the fake: everything goes to the fake, which outlives it.
class ForwardingSink final : public ToneSink {
  public:
    explicit ForwardingSink(ToneSink& target) : target_(target) {}
    bool beep(std::uint32_t frequency_hz, std::uint32_t length_ms,
              const ToneWaiter& wait) override {
        // The result is the fake's own, so a stop seen by the fake reaches the melody's caller
        // unchanged.
        return target_.beep(frequency_hz, length_ms, wait);
    }
    bool rest(std::uint32_t length_ms, const ToneWaiter& wait) override {
        return target_.rest(length_ms, wait);
    }
    void finish(const ToneWaiter& wait) override { target_.finish(wait); }

  private:
    ToneSink& target_;
};

}  // namespace

void FakeToneSink::set_real_time(bool real_time) {
    std::lock_guard<std::mutex> lock(mutex_);
    real_time_ = real_time;
}

std::vector<FakeToneSink::Note> FakeToneSink::notes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
}

std::vector<std::uint32_t> FakeToneSink::rests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rests_;
}

int FakeToneSink::interrupted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_;
}

int FakeToneSink::opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
}

int FakeToneSink::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

void FakeToneSink::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.clear();
    rests_.clear();
    interrupted_ = 0;
    opened_ = 0;
    finished_ = 0;
    // real_time_ is left as it was set; only the records and counters go back to empty.
    melody_.clear();
}

bool FakeToneSink::beep(std::uint32_t frequency_hz, std::uint32_t length_ms,
                        const ToneWaiter& wait) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock is dropped before wait_out, which takes mutex_ again itself; holding it across
        // that call would deadlock the non-recursive std::mutex.
        notes_.push_back(Note{frequency_hz, length_ms});
    }
    return wait_out(length_ms, wait);
}

bool FakeToneSink::rest(std::uint32_t length_ms, const ToneWaiter& wait) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rests_.push_back(length_ms);
    }
    return wait_out(length_ms, wait);
}

// The waiter goes unused: finishing takes no time even in real time and only counts.
void FakeToneSink::finish(const ToneWaiter&) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
}

std::vector<Tone> FakeToneSink::melody() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return melody_;
}

std::unique_ptr<ToneSink> FakeToneSink::open(const std::vector<Tone>& melody, const ToneWaiter&) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++opened_;
    // Each open replaces melody_, so only the last melody opened is kept, while notes_ and rests_
    // keep growing across melodies.
    melody_ = melody;
    return std::make_unique<ForwardingSink>(*this);
}

bool FakeToneSink::wait_out(std::uint32_t length_ms, const ToneWaiter& wait) {
    bool real_time;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // real_time_ is copied and the lock released before the waiter runs, so a long wait holds
        // no lock and a set_real_time made meanwhile applies from the next note or rest.
        real_time = real_time_;
    }
    // Without real time the note takes no time, but a stop is still seen: a zero wait reports it.
    const bool completed =
        wait(real_time ? std::chrono::milliseconds(length_ms) : std::chrono::milliseconds(0));
    // A false answer from the waiter is counted as a stop; the caller gets that same false.
    if (!completed) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++interrupted_;
    }
    return completed;
}

}  // namespace platform
