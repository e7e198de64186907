// Ended threads that stay in their process's thread list, for the tests of processes whose
// first thread ended: a tracer (a debugger, or a user's own program) keeps each traced thread
// that ends, unreaped, until it reaps it. Linked only into tests.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace platform {

/// Traces the threads of a process that bear a name, so that those that end stay in its thread
/// list until this releases them. The calling thread is the tracer: it alone may construct,
/// use and destroy this. The process's parent cannot reap it while threads are held.
class HeldThreads {
  public:
    /// Traces `count` threads of `pid` named `name` (their comm), waiting up to five seconds
    /// for them to appear.
    HeldThreads(pid_t pid, const std::string& name, std::size_t count);
    /// Releases the threads (`release`).
    ~HeldThreads();
    HeldThreads(const HeldThreads&) = delete;
    HeldThreads& operator=(const HeldThreads&) = delete;

    /// True when every thread asked for is traced.
    bool holding() const { return held_.size() == count_; }
    /// True when no thread of the process runs any more but the first and those held, that is
    /// when the process has ended: only the held threads keep it from its parent.
    bool only_held_left() const;
    /// Ends the process (SIGKILL) where it still runs, and reaps the held threads, so that its
    /// parent can reap the process.
    void release();

  private:
    pid_t pid_;
    std::size_t count_;
    std::set<pid_t> held_;
};

}  // namespace platform
