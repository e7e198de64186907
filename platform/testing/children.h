// The child processes of a process, from /proc, for tests that check that nothing was left
// behind. Linked only into tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <vector>

namespace platform {

/// The processes whose parent is `parent`, zombies included (a zombie is a child not reaped).
std::vector<pid_t> child_processes(pid_t parent);

/// Whether `pid` runs no more: gone, or a zombie that its parent (or init) has still to reap.
bool process_ended(pid_t pid);

/// A process of the test's that attaches to `target` with PTRACE_SEIZE and never waits for it,
/// as a debugger of a helper's user can: once `target` ends, it stays a zombie that only its
/// tracer may reap, and its parent cannot, until the tracer goes (`release` or the destructor,
/// which kill it).
class NeverWaitingTracer {
  public:
    explicit NeverWaitingTracer(pid_t target);
    ~NeverWaitingTracer();
    NeverWaitingTracer(const NeverWaitingTracer&) = delete;
    NeverWaitingTracer& operator=(const NeverWaitingTracer&) = delete;

    /// 0 once it holds the target, else the errno of the attach.
    int error() const { return error_; }
    /// Ends the tracer; its target is handed back to its parent.
    void release();

  private:
    pid_t pid_ = -1;
    int error_ = -1;
};

}  // namespace platform
