/*
 * Implements the base thread. `start` creates the std::thread once, guarded by `join_mutex_` and
 * the `started_` flag. The new thread records its kernel id, applies any priority asked for
 * earlier, then runs the derived `run`. A stop sets `stop_` under `wait_mutex_` and notifies
 * `wake_`, so `wait_for` wakes at once. Both joins skip the case where the caller is the thread
 * itself.
 */
#include "server/core/thread.h"

#include "platform/threads.h"

namespace system_spec {

Thread::~Thread() {
    stop_and_join();
}

void Thread::start() {
    std::lock_guard<std::mutex> lock(join_mutex_);
    // `exchange` returns the previous flag, so only the first call creates the thread.
    if (started_.exchange(true)) return;
    thread_ = std::thread([this] { thread_entry(); });
}

void Thread::set_priority(int priority) {
    priority_.store(priority);
    priority_set_.store(true);
    // Before the thread stores its id, `thread_entry` applies the stored priority itself; after
    // that, it is applied here.
    if (tid_.load() != 0) apply_priority();
}

void Thread::request_stop() {
    {
        // Setting the flag under the waiter's mutex keeps `wait_for` from testing the predicate
        // and then missing the notify.
        std::lock_guard<std::mutex> lock(wait_mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
}

void Thread::stop_and_join() {
    request_stop();
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Thread::join_when_done() {
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Thread::wait_for(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(wait_mutex_);
    // The predicate form returns true once `stop_` is set; negated, true means the full duration
    // passed.
    return !wake_.wait_for(lock, duration, [this] { return stop_.load(); });
}

void Thread::thread_entry() noexcept {
    tid_.store(platform::current_thread_id());
    if (priority_set_.load()) apply_priority();
    run();  // an escaping exception meets noexcept and ends the process
}

void Thread::apply_priority() {
    platform::set_thread_priority(tid_.load(), priority_.load());
}

}  // namespace system_spec
