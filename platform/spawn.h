// Starting a child program without a shell, the one way the server and its tools do it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

/// What to start and where its output goes.
struct spawn_request {
    std::vector<std::string> argv;            // argv[0] is the program's path; no shell is involved
    std::vector<std::string> env;             // the child's whole environment, "NAME=value" entries
    std::optional<std::string> output;        // standard output; nullopt keeps ours
    std::optional<std::string> error_output;  // standard error; nullopt keeps ours
    bool truncate_outputs = false;            // the output files are emptied, not appended to
};

/// Starts the program with standard input from /dev/null, an empty signal mask and the default
/// handling of every signal, whatever the caller blocks or ignores (the server blocks its stop
/// signals and ignores SIGPIPE and SIGXFSZ). Output files are created 0600. Returns the child's
/// pid; throws std::system_error naming the program when it cannot be started.
pid_t spawn_process(const spawn_request& request);

/// The calling process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace platform
