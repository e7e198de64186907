#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/beep.h"
#include "server/core/thread.h"

// One step of a melody: a tone of `frequency_hz` for `length_ms`, or a silence of `length_ms`
// when `frequency_hz` is 0.
using melody_note = platform::Tone;

// The list of melody names the client may choose from; "<None>" is no melody.
inline constexpr const char* k_sound_names = "<None>,Alarm,Alarm2,Siren,Phone";

// The notes of the melody called `name` ("Alarm", "Alarm2", "Siren" or "Phone", compared
// exactly, case included); empty for any other name.
std::vector<melody_note> melody_notes(const std::string& name);

// The clock that a melody keeps its time by.
using melody_clock = std::function<std::chrono::steady_clock::time_point()>;

// Plays `notes` on `tones` (silences as rests), waiting through `wait`. The notes keep one
// schedule: each ends at the melody's start plus the lengths of the notes up to it, read on
// `now`, so waits that wake late do not add up over a melody of many short notes. Returns false
// as soon as `wait` reports a stop, true when the whole melody was played.
bool play_notes(const std::vector<melody_note>& notes, platform::ToneSink& tones,
                const platform::ToneWaiter& wait,
                const melody_clock& now = std::chrono::steady_clock::now);

// A thread that plays one melody and ends. It opens `tones` once, at the melody's start; a
// melody that has no notes opens nothing. Destroying it stops the melody within a few
// milliseconds (inside a note too, and while the output opens) and joins the thread before the
// name is released.
class sound_thread final : public system_spec::Thread {
  public:
    // Keeps a copy of `name` and shares `tones` (not null). When `after` is given (the melody
    // thread this one replaces, asked to stop), the melody waits, a moment at most, until that
    // thread has let go of its output, so that two melodies never sound at once.
    sound_thread(std::string name, std::shared_ptr<platform::ToneOutput> tones,
                 std::shared_ptr<const std::atomic<bool>> after = nullptr);
    ~sound_thread() override;

    // The melody this thread plays.
    const std::string& name() const { return name_; }
    // Set once `run` is done with the output; shared with the melody thread that follows.
    std::shared_ptr<const std::atomic<bool>> done() const { return done_; }

  protected:
    void run() override;

  private:
    void play();

    const std::string name_;
    const std::shared_ptr<platform::ToneOutput> tones_;
    const std::shared_ptr<const std::atomic<bool>> after_;
    const std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// Joins melody threads that were asked to stop, on a thread of its own, so that whoever
// replaces a melody (under g_mutex) never waits for the old one. Its thread starts with the
// first melody it is given; the destructor joins it and every melody left.
class melody_joiner {
  public:
    melody_joiner() = default;
    ~melody_joiner();
    melody_joiner(const melody_joiner&) = delete;
    melody_joiner& operator=(const melody_joiner&) = delete;

    // Takes a melody thread that was asked to stop. Never waits for it.
    void take(std::unique_ptr<sound_thread> melody);

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;                    // a melody to join, or the stop
    std::deque<std::unique_ptr<sound_thread>> left_;  // guarded by mutex_
    bool stop_ = false;                               // guarded by mutex_
    std::thread thread_;                              // started by the first `take`
};

// The core's melody player: at most one melody plays at a time. Called only under g_mutex.
class sound_player {
  public:
    sound_player() = default;
    // Stops and joins the melody still playing, and every melody still being ended.
    ~sound_player();
    sound_player(const sound_player&) = delete;
    sound_player& operator=(const sound_player&) = delete;

    // Asks the melody still playing to stop, without waiting for it (it stops within a few
    // milliseconds and is joined by another thread), then starts `name` on a new thread at
    // time-critical priority, sounding on `tones` (not null; the thread shares it) once the old
    // melody has let go of it. An unknown name, "<None>" included, ends the old melody and
    // plays nothing.
    void play(const std::string& name, std::shared_ptr<platform::ToneOutput> tones);

    // Waits until the current melody has played to its end. For tests only: never under
    // g_mutex in the server.
    void wait_until_done();

  private:
    std::unique_ptr<sound_thread> current_;  // guarded by g_mutex (all callers hold it)
    melody_joiner stopped_;                  // the melodies asked to stop, being joined
};
