#include "server/core/sound_thread.h"

#include <algorithm>
#include <utility>

namespace {

// Windows' THREAD_PRIORITY_TIME_CRITICAL: melodies must keep their rhythm under load.
constexpr int k_time_critical = 15;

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

sound_thread::sound_thread(std::string name, std::shared_ptr<platform::ToneOutput> tones)
    : name_(std::move(name)), tones_(std::move(tones)) {}

sound_thread::~sound_thread() {
    // run() reads name_ and tones_: end it before they go.
    stop_and_join();
}

void sound_thread::run() {
    const std::vector<melody_note> notes = melody_notes(name_);
    if (notes.empty()) return;
    const platform::ToneWaiter wait = [this](std::chrono::milliseconds length) {
        return wait_for(length);
    };
    const std::unique_ptr<platform::ToneSink> sink = tones_->open(notes, wait);
    if (!sink) return;  // stopped while the output opened
    if (play_notes(notes, *sink, wait)) sink->finish(wait);
    // Leaving destroys the sink: after a stop, its sound ends at once.
}

sound_player::~sound_player() {
    current_.reset();
}

void sound_player::play(const std::string& name, std::shared_ptr<platform::ToneOutput> tones) {
    current_.reset();  // stops the old melody inside its current note and joins it
    current_ = std::make_unique<sound_thread>(name, std::move(tones));
    current_->start();
    current_->set_priority(k_time_critical);
}

void sound_player::wait_until_done() {
    if (!current_) return;
    // Joining without a stop request lets the melody finish.
    current_->join_when_done();
}
