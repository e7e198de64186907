// Ending and reaping helpers that run as a desktop user (the sound helper): such a helper is
// the user's to hold (a debugger of the user's attached to it, a folder of the user's that
// never answers), so nothing here ever waits for one to end. A helper that is ended but not yet
// gone is reaped later, on a thread of the reaper's own, whenever it really ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/beep.h"
#include "platform/spawn.h"

namespace platform {

/// Keeps count of the helpers started and not yet reaped, and reaps them. Each helper leads a
/// process group of its own (spawn_request::own_group), so that what it started is ended
/// with it. Thread-safe: the melody threads share one reaper.
class HelperReaper {
  public:
    /// `report` gets the reaper's log lines, each at most once in the reaper's life: a helper
    /// that is still there `stuck_after` its end, and melodies kept from their helper because
    /// too many are unreaped.
    explicit HelperReaper(std::function<void(const std::string&)> report,
                          std::chrono::milliseconds stuck_after = std::chrono::seconds(1));
    /// Stops and joins the reaper's thread; helpers still unreaped are left to whoever adopts
    /// them when this process ends.
    ~HelperReaper();
    HelperReaper(const HelperReaper&) = delete;
    HelperReaper& operator=(const HelperReaper&) = delete;

    /// The most helpers unreaped at once: past it, no new one is started.
    static constexpr std::size_t most_unreaped = 2;

    /// Starts a helper with spawn_child (the request should ask for own_group) and counts it,
    /// in one step, when fewer than `most_unreaped` are unreaped; nothing when there is no room.
    /// Throws as spawn_child does.
    std::optional<spawned_child> start(const spawn_request& request);

    /// When the helper has exited: ends what is left of its group and reaps it, and returns its
    /// wait status. Nothing when it still runs (or is held). Never blocks.
    std::optional<int> try_reap(pid_t pid);

    /// Kills the helper's whole group and reaps it now when it can, else later, on the reaper's
    /// thread, whenever it ends. Never blocks.
    void end(pid_t pid);

    /// Waits, through `wait` and for a short while at most, until fewer than `most_unreaped`
    /// helpers are unreaped (a helper just ended takes a moment to go). False when there is
    /// still no room, or `wait` reported a stop; the first time there is no room, `report` is
    /// told that melodies go to the next output.
    bool wait_for_room(const ToneWaiter& wait);

    /// Helpers started and not yet reaped.
    std::size_t unreaped() const;

  private:
    using Clock = std::chrono::steady_clock;

    // Reaps `pid` when it has exited, its group ended first; needs mutex_.
    std::optional<int> reap_locked(pid_t pid);
    void run();

    const std::function<void(const std::string&)> report_;
    const std::chrono::milliseconds stuck_after_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;  // new work for the thread, or its stop
    // Guarded by mutex_: the unreaped helpers, with the time each was ended (none while it runs).
    std::map<pid_t, std::optional<Clock::time_point>> helpers_;
    bool stop_ = false;             // guarded by mutex_
    bool look_again_soon_ = false;  // guarded by mutex_: a helper was just ended
    bool stuck_reported_ = false;   // guarded by mutex_
    bool full_reported_ = false;    // guarded by mutex_
    std::thread thread_;  // guarded by mutex_; started by the first helper not reaped at once
};

}  // namespace platform
