// Starting and ending the programs of a private sound server, each in a process group of its
// own, so that whatever a daemon starts ends with it. Linked only into tests and benchmarks.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.h"

namespace platform {

/// The path of `name` in PATH (or the usual folders without one); nothing when it is missing.
std::optional<std::string> find_installed_program(const std::string& name);

/// Whether a Unix stream socket at `path` takes a connection now.
bool accepts_connections(const std::string& path);

/// The bytes of a file ("" when it cannot be read).
std::string read_text_file(const std::string& path);

/// The words to put before a program's argv so that it runs as `user` and that user's group,
/// without supplementary groups (setpriv). The parent-death signal, which a change of user
/// clears, is armed again. Throws std::runtime_error when setpriv is missing.
std::vector<std::string> as_user(uid_t user);

/// Gives each of `paths` to `user` and that user's group. Throws std::system_error naming the
/// path that could not be given.
void give_to_user(uid_t user, const std::vector<std::string>& paths);

/// Programs started as leaders of process groups of their own; each group is ended, every process
/// in it included, by `end_all` or the destructor. The leaders also get SIGKILL when the thread
/// that started them ends, so a test that crashes leaves no daemon behind.
class DaemonGroups {
  public:
    DaemonGroups() = default;
    ~DaemonGroups() { end_all(SIGTERM); }
    DaemonGroups(const DaemonGroups&) = delete;
    DaemonGroups& operator=(const DaemonGroups&) = delete;

    /// Starts `request` (argv[0] a full path) in a new session and process group; returns the
    /// leader's pid. Throws std::system_error when it cannot be started.
    pid_t start(spawn_request request);
    /// Whether the leader `pid` has exited (it is then reaped).
    bool exited(pid_t pid);
    /// Sends `signal` to every group.
    void signal_all(int signal);
    /// Ends every group, the last started first: `first_signal`, up to 5 s for the leader to
    /// exit, then SIGKILL to whatever is left in its group; every leader is reaped.
    void end_all(int first_signal);

  private:
    std::vector<pid_t> leaders_;
};

}  // namespace platform
