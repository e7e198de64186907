#include "server/core/sound_thread.h"

#include <algorithm>
#include <utility>

namespace {

// Windows' THREAD_PRIORITY_TIME_CRITICAL: melodies must keep their rhythm under load.
constexpr int k_time_critical = 15;

// How long a new melody waits for the one it replaces to let go of the output. A stopped
// melody lets go within a millisecond or two; the wait is only bounded in case it does not.
constexpr std::chrono::milliseconds k_hand_over_limit{200};
constexpr std::chrono::milliseconds k_hand_over_slice{2};

// A sweep up from 100 Hz and back down from 4000 Hz in 10 ms notes; `divisor` sets its speed.
void append_sweep(std::vector<melody_note>& notes, std::uint32_t divisor) {
    for (std::uint32_t f = 100; f <= 3999; f += f / divisor + 5) notes.push_back({f, 10});
    for (std::uint32_t f = 4000; f > 100; f -= f / divisor + 5) notes.push_back({f, 10});
}

}  // namespace

std::vector<melody_note> melody_notes(const std::string& name) {
    std::vector<melody_note> notes;
    if (name == "Alarm") {
        append_sweep(notes, 100);
    } else if (name == "Alarm2") {
        for (int i = 0; i < 3; ++i) append_sweep(notes, 50);
    } else if (name == "Siren") {
        for (int i = 0; i < 5; ++i) {
            notes.push_back({500, 300});
            notes.push_back({2000, 300});
        }
    } else if (name == "Phone") {
        for (int i = 0; i < 5; ++i) {
            notes.push_back({500, 300});
            notes.push_back({0, 300});
        }
    }
    return notes;
}

bool play_notes(const std::vector<melody_note>& notes, platform::ToneSink& tones,
                const platform::ToneWaiter& wait, const melody_clock& now) {
    using std::chrono::milliseconds;
    std::chrono::steady_clock::time_point note_start = now();
    for (const melody_note& note : notes) {
        // A sink waits out a note's length; the wait ends that long after the note's place in
        // the schedule, whenever it began.
        const platform::ToneWaiter until = [&](milliseconds length) {
            const auto left = std::chrono::ceil<milliseconds>(note_start + length - now());
            return wait(std::max(left, milliseconds(0)));
        };
        const bool went_on = note.frequency_hz == 0
                                 ? tones.rest(note.length_ms, until)
                                 : tones.beep(note.frequency_hz, note.length_ms, until);
        if (!went_on) return false;
        note_start += milliseconds(note.length_ms);
    }
    return true;
}

sound_thread::sound_thread(std::string name, std::shared_ptr<platform::ToneOutput> tones,
                           std::shared_ptr<const std::atomic<bool>> after)
    : name_(std::move(name)), tones_(std::move(tones)), after_(std::move(after)) {}

sound_thread::~sound_thread() {
    // run() reads name_ and tones_: end it before they go.
    stop_and_join();
}

void sound_thread::run() {
    play();
    // A melody stopped while it waited for the one before it lets the next one wait for that
    // one too, so that a quick series of melodies still hands the output on one at a time.
    for (std::chrono::milliseconds waited{0};
         after_ && !after_->load() && waited < k_hand_over_limit; waited += k_hand_over_slice) {
        std::this_thread::sleep_for(k_hand_over_slice);
    }
    done_->store(true);
}

void sound_thread::play() {
    const std::vector<melody_note> notes = melody_notes(name_);
    if (notes.empty()) return;
    const platform::ToneWaiter wait = [this](std::chrono::milliseconds length) {
        return wait_for(length);
    };
    for (std::chrono::milliseconds waited{0};
         after_ && !after_->load() && waited < k_hand_over_limit; waited += k_hand_over_slice) {
        if (!wait(k_hand_over_slice)) return;
    }
    const std::unique_ptr<platform::ToneSink> sink = tones_->open(notes, wait);
    if (!sink) return;  // stopped while the output opened
    if (play_notes(notes, *sink, wait)) sink->finish(wait);
    // Leaving destroys the sink: after a stop, its sound ends at once.
}

melody_joiner::~melody_joiner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    left_.clear();  // those the thread did not get to: each is stopped and joined here
}

void melody_joiner::take(std::unique_ptr<sound_thread> melody) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left_.push_back(std::move(melody));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void melody_joiner::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !left_.empty(); });
        if (stop_) return;
        std::unique_ptr<sound_thread> melody = std::move(left_.front());
        left_.pop_front();
        lock.unlock();
        melody.reset();  // joins it; it was asked to stop
        lock.lock();
    }
}

sound_player::~sound_player() {
    current_.reset();
}

void sound_player::play(const std::string& name, std::shared_ptr<platform::ToneOutput> tones) {
    std::shared_ptr<const std::atomic<bool>> old_done;
    if (current_) {
        // Stops inside its current note; joined elsewhere, so that this caller never waits.
        old_done = current_->done();
        current_->request_stop();
        stopped_.take(std::move(current_));
    }
    current_ = std::make_unique<sound_thread>(name, std::move(tones), std::move(old_done));
    current_->start();
    current_->set_priority(k_time_critical);
}

void sound_player::wait_until_done() {
    if (!current_) return;
    // Joining without a stop request lets the melody finish.
    current_->join_when_done();
}
