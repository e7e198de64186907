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
/// the first of them sounded on the steady clock, estimated from the chunk that arrived soonest
/// after its samples (so a time read here is at most a few milliseconds late, never early).
struct Recording {
    static constexpr unsigned rate = 48000;
    std::vector<std::int16_t> samples;
    std::chrono::steady_clock::time_point start;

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
    /// when `parec` is missing or records nothing within ten seconds.
    explicit SoundRecorder(const SoundDaemon& daemon);
    ~SoundRecorder();
    SoundRecorder(const SoundRecorder&) = delete;
    SoundRecorder& operator=(const SoundRecorder&) = delete;

    /// What was recorded so far.
    Recording recording() const;
    /// Waits until the recording reaches `time` (and a little after, for the chunk in flight).
    /// False when the recorder stopped first.
    bool wait_until(std::chrono::steady_clock::time_point time) const;

  private:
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
