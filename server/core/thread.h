#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace system_spec {

// Base of every thread the server starts itself. The derived class supplies `run`; the thread
// is started by `start` and ends when `run` returns. There is no forced termination: an owner
// asks the thread to end with `request_stop`, and `run` is expected to poll `stop_requested` or
// to sleep with `wait_for`, which wakes at once on a stop request. The thread is always joined,
// never detached.
//
// A derived class whose `run` uses its own members must call `stop_and_join` first thing in its
// destructor, because the base destructor runs after those members are gone. The base destructor
// stops and joins as well, for classes whose `run` touches no members of their own.
//
// `start`, `set_priority`, `request_stop`, `stop_and_join` and the destructor are called by the
// owning thread, never by the thread itself. An exception that escapes `run` ends the process
// (std::terminate), as with any std::thread.
class Thread {
  public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    virtual ~Thread();

    // Starts the thread on `run`. A second call does nothing.
    void start();

    // Asks for a priority given as the Windows thread priority value (-15 idle, 0 normal,
    // 2 highest, 15 time-critical). Best effort: mapped to the thread's nice value; a refusal
    // (no privilege) is ignored. May be called before or after `start`.
    void set_priority(int priority);

    // Sets the stop flag and wakes `wait_for`. Does not wait for the thread.
    void request_stop();

    // Requests a stop and waits until `run` has returned. Safe to call repeatedly, and before
    // `start` (then it only sets the flag).
    void stop_and_join();

    // Waits until `run` has returned on its own, without asking it to stop.
    void join_when_done();

    // True once `start` has been called.
    bool started() const { return started_.load(); }
    // True once a stop has been requested.
    bool stop_requested() const { return stop_.load(); }
    // Set by a derived object whose preparation failed; read by its owner.
    bool failed() const { return failed_.load(); }
    void set_failed() { failed_.store(true); }

  protected:
    // The body of the thread.
    virtual void run() = 0;

    // Sleeps for `duration` or until a stop is requested. Returns true when the full time
    // passed without a stop request, false when the thread should end.
    bool wait_for(std::chrono::milliseconds duration);

  private:
    void thread_entry() noexcept;
    void apply_priority();

    std::atomic<bool> started_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> priority_set_{false};
    std::atomic<int> priority_{0};
    std::atomic<int> tid_{0};  // kernel thread id once the thread runs, 0 before

    std::mutex wait_mutex_;         // guards nothing but the wake-up handshake of wake_
    std::condition_variable wake_;  // signalled by request_stop
    std::mutex join_mutex_;         // guards thread_ (start and join from owner threads)
    std::thread thread_;            // guarded by join_mutex_
};

}  // namespace system_spec
