// Starting a child program without a shell, the one way the server and its tools do it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace platform {

/// What to start and where its output goes.
struct spawn_request {
    std::vector<std::string> argv;            // argv[0] is the program's path; no shell is involved
    std::vector<std::string> env;             // the child's whole environment, "NAME=value" entries
    std::optional<std::string> output;        // standard output; nullopt keeps ours
    std::optional<std::string> error_output;  // standard error; nullopt keeps ours
    bool truncate_outputs = false;            // the output files are emptied, not appended to
    // For `spawn_child` only: connect the child's standard input, or its standard output, to us.
    bool connect_input = false;
    bool connect_output = false;
    // For `spawn_child` only: the child leads a process group whose id is its pid, so everything
    // it starts can be ended with it by signalling that group, and leaves our controlling
    // terminal, so it cannot reach it. It stays in our session: the kernel schedules each session
    // as a group of its own (autogroup), and a new one, beside a session that keeps every core
    // busy, went without the processor for seconds at its start.
    bool own_group = false;
};

/// Starts the program with standard input from /dev/null, an empty signal mask and the default
/// handling of every signal, whatever the caller blocks or ignores (the server blocks its stop
/// signals and ignores SIGPIPE and SIGXFSZ). Output files are created 0600. Returns the child's
/// pid; throws std::system_error naming the program when it cannot be started.
pid_t spawn_process(const spawn_request& request);

/// A child started by `spawn_child`. The caller reaps `pid` and owns the descriptors.
struct spawned_child {
    pid_t pid = -1;
    UniqueFd input;   // writes reach the child's standard input (when connect_input was asked)
    UniqueFd output;  // reads the child's standard output (when connect_output was asked)
};

/// Starts a helper that lives no longer than the thread that starts it: like `spawn_process`,
/// and besides, the child gets SIGKILL when the calling thread ends (the parent-death signal,
/// armed before the program runs, so a caller killed at any moment leaves no helper behind), it
/// inherits no descriptor but 0, 1 and 2, and its standard input and output can be connected to
/// the caller. The connections are stream sockets, not pipes, so that the caller can write with
/// MSG_NOSIGNAL: a helper that has gone is an EPIPE, never a SIGPIPE. Both descriptors are
/// close-on-exec and blocking. A raised priority of the calling thread (a real-time policy, a
/// negative nice value) is not inherited: the child runs with SCHED_OTHER at nice 0 or above,
/// since a melody thread runs raised and its helper must not. Throws std::system_error naming the
/// program when it cannot be started (a missing program too: the child reports a failed exec before
/// this returns).
spawned_child spawn_child(const spawn_request& request);

/// The calling process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace platform
