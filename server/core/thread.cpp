#include "server/core/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace system_spec {

namespace {

// Maps a Windows thread priority value onto a Linux nice value (lower is more urgent).
int nice_of_priority(int priority) {
    if (priority >= 15) return -15;  // time-critical
    if (priority >= 2) return -10;   // highest
    if (priority == 1) return -5;    // above normal
    if (priority == 0) return 0;     // normal
    if (priority == -1) return 5;    // below normal
    if (priority >= -2) return 10;   // lowest
    return 19;                       // idle
}

}  // namespace

Thread::~Thread() {
    stop_and_join();
}

void Thread::start() {
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (started_.exchange(true)) return;
    thread_ = std::thread([this] { thread_entry(); });
}

void Thread::set_priority(int priority) {
    priority_.store(priority);
    priority_set_.store(true);
    if (tid_.load() != 0) apply_priority();
}

void Thread::request_stop() {
    {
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
    return !wake_.wait_for(lock, duration, [this] { return stop_.load(); });
}

void Thread::thread_entry() noexcept {
    tid_.store(static_cast<int>(::syscall(SYS_gettid)));
    if (priority_set_.load()) apply_priority();
    run();  // an escaping exception meets noexcept and ends the process
}

void Thread::apply_priority() {
    // Per-thread nice on Linux; raising urgency needs CAP_SYS_NICE, so a refusal is expected.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_.load()),
                        nice_of_priority(priority_.load()));
}

}  // namespace system_spec
