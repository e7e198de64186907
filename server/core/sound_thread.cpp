#include "server/core/sound_thread.h"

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
                const platform::ToneWaiter& wait) {
    for (const melody_note& note : notes) {
        const bool went_on = note.frequency_hz == 0
                                 ? wait(std::chrono::milliseconds(note.length_ms))
                                 : tones.beep(note.frequency_hz, note.length_ms, wait);
        if (!went_on) return false;
    }
    return true;
}

sound_thread::sound_thread(std::string name, std::shared_ptr<platform::ToneSink> tones)
    : name_(std::move(name)), tones_(std::move(tones)) {}

sound_thread::~sound_thread() {
    // run() reads name_ and tones_: end it before they go.
    stop_and_join();
}

void sound_thread::run() {
    play_notes(melody_notes(name_), *tones_,
               [this](std::chrono::milliseconds length) { return wait_for(length); });
}

sound_player::~sound_player() {
    current_.reset();
}

void sound_player::play(const std::string& name, std::shared_ptr<platform::ToneSink> tones) {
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
