// A private PulseAudio daemon for the tests and benchmarks of the warning melodies, and a
// recorder of what it plays. No sound card is needed: the daemon has one null sink, whose
// monitor the recorder reads, and a socket of its own in a temporary folder. Linked only into
// tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/testing/sound_daemon.h"

namespace platform {

/// `pulseaudio --daemonize=no` with a null sink and the native protocol on a socket in a folder
/// of its own, runtime_dir()/pulse/native. Ended and reaped, with its folder removed, by the
/// destructor, also when a test fails; it also dies with the thread that started it. Run as a
/// user (`SoundDaemonOptions::user`), it takes that user's clients by their socket credentials
/// and others (the recorder) by its cookie under home(); else every client without
/// authentication.
class PulseDaemon final : public SoundDaemon {
  public:
    /// Starts the daemon and waits until it takes connections. Throws std::runtime_error with a
    /// message that says what to do when `pulseaudio` is missing or does not come up.
    explicit PulseDaemon(const SoundDaemonOptions& options = {});
    ~PulseDaemon() override;
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    /// "unix:<runtime folder>/pulse/native".
    std::string server() const override { return "unix:" + socket_; }
    std::string runtime_dir() const override { return folder_ + "/run"; }
    std::string home() const override { return folder_ + "/home"; }
    pid_t pid() const override { return pid_; }

    void kill_now() override;
    void pause() override;
    void resume() override;

  private:
    std::string folder_;
    std::string socket_;
    pid_t pid_ = -1;
    bool paused_ = false;
};

/// What a recorder heard: the samples (signed 16-bit, one channel, `rate` per second) and when
/// each read of them arrived on the steady clock.
struct Recording {
    static constexpr unsigned rate = 48000;
    /// One read of the recorder: the samples from the end of the read before up to `end`.
    struct Chunk {
        std::size_t end;
        std::chrono::steady_clock::time_point arrived;
    };
    std::vector<std::int16_t> samples;
    std::vector<Chunk> chunks;  // in the order they arrived; the last ends at samples.size()

    /// When the read that brought `sample` arrived: it had sounded by then. Past the end, the
    /// last read's arrival and the length of the sound between.
    std::chrono::steady_clock::time_point arrival_of(std::size_t sample) const;
    /// When `sample` sounded, on the steady clock: the earliest that the read bringing it, or
    /// any in the second of sound after it, allows, a read's arrival less the sound from `sample`
    /// to the read's end. Never after arrival_of(sample); late by the delivery of the promptest
    /// of those reads. Samples that a sound server loses or repeats, as one on a busy machine
    /// does, move no time more than a second before them, where a count of samples from the
    /// recording's start would put every later sound early.
    std::chrono::steady_clock::time_point time_of(std::size_t sample) const;
    /// The first sample at or after `time` (the end when the recording does not reach it).
    std::size_t index_at(std::chrono::steady_clock::time_point time) const;
    /// The first sample at or after `from` whose magnitude is above `threshold`; the end if none.
    std::size_t first_sound(std::size_t from, int threshold = 300) const;
    /// The last sample whose magnitude is above `threshold`, or nothing.
    std::optional<std::size_t> last_sound(int threshold = 300) const;
};

/// Records the daemon's null sink live: `parec` with 10 ms of latency, read on a thread of its
/// own that notes when each chunk arrives. Ended and joined by the destructor.
class SoundRecorder {
  public:
    /// Starts recording and waits until the first samples arrived; throws std::runtime_error
    /// when `parec` is missing or records nothing within ten seconds (one that ends at once, as
    /// a sound server just come up may make it, is started again).
    explicit SoundRecorder(const SoundDaemon& daemon);
    ~SoundRecorder();
    SoundRecorder(const SoundRecorder&) = delete;
    SoundRecorder& operator=(const SoundRecorder&) = delete;

    /// What was recorded so far.
    Recording recording() const;
    /// How many samples arrived so far: the place of the next one.
    std::size_t received() const;
    /// The first sample at or after `from` whose magnitude is above `threshold`; nothing while
    /// none arrived. Looks under the lock, without a copy of the recording.
    std::optional<std::size_t> first_sound_since(std::size_t from, int threshold = 300) const;
    /// The first sample that sounded at or after `time` and whose magnitude is above
    /// `threshold`; nothing while none arrived. Looked for under the lock, as above: a wait that
    /// asks often copies no recording, whose copies would take the processor from the sound
    /// server and the helper on a busy machine.
    std::optional<std::size_t> first_sound_after(std::chrono::steady_clock::time_point time,
                                                 int threshold = 300) const;
    /// Waits until the recording reaches `time` (and a little after, for the chunk in flight).
    /// False when the recorder stopped first.
    bool wait_until(std::chrono::steady_clock::time_point time) const;

  private:
    // Starts parec and the thread that reads it.
    void start_parec(const SoundDaemon& daemon);
    void read_loop();

    pid_t pid_ = -1;
    UniqueFd output_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    Recording recording_;    // guarded by mutex_
    bool started_ = false;   // guarded by mutex_: the first chunk arrived
    bool ended_ = false;     // guarded by mutex_: parec's output ended
    std::string pending_;    // read_loop only: an odd byte waiting for its pair
    std::size_t total_ = 0;  // read_loop only: samples received
};

}  // namespace platform
