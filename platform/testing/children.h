// The child processes of a process, from /proc, for tests that check that nothing was left
// behind. Linked only into tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <vector>

namespace platform {

/// The processes whose parent is `parent`, zombies included (a zombie is a child not reaped).
std::vector<pid_t> child_processes(pid_t parent);

}  // namespace platform
