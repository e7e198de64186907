#pragma once

#include <string>

#include "platform/file.h"

// One client per user. The lock is an exclusive advisory lock (flock) on a file in the user's
// runtime folder: it belongs to the open file, so it goes with the process however the process
// ends (Quit, a crash, SIGKILL, the OOM killer, a power loss), and a client that died never
// keeps the next one from starting, whatever process has since taken its pid. What the file
// holds is never looked at, and the pid file that older clients left in the home folder
// ("Pladorn_client") is not looked at either.

/// The lock file's name, in the folder that instance_lock_path picks.
inline constexpr const char* kInstanceLockName = "Pladorn_client.lock";

/// Where the lock lives: in `runtime_dir` (the value of $XDG_RUNTIME_DIR, which the desktop
/// makes for each user and empties at each boot) when it is an absolute path, else in `home`
/// when that is one; "" when neither is, and the client then runs without the lock.
std::string instance_lock_path(const std::string& runtime_dir, const std::string& home);

/// instance_lock_path of this process: $XDG_RUNTIME_DIR, and $HOME or else the home folder of
/// the user's account.
std::string instance_lock_path_from_environment();

/// The lock, tried once without waiting, and held while the object lives. The file is created
/// when missing and never removed: removing it would let two clients lock two different files.
class instance_lock final {
  public:
    enum class outcome {
        held,             // this object holds the lock
        another_running,  // another process holds it
        unavailable,      // no lock could be tried (no folder, or the file cannot be opened)
    };

    /// Tries to take the lock on the file at `path` ("" gives unavailable).
    explicit instance_lock(const std::string& path);

    outcome result() const { return result_; }
    bool another_running() const { return result_ == outcome::another_running; }

  private:
    platform::UniqueFd fd_;
    outcome result_ = outcome::unavailable;
};
