#include "platform/threads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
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

int current_thread_id() {
    return static_cast<int>(::syscall(SYS_gettid));
}

void set_thread_priority(int thread_id, int priority) {
    // Per-thread nice on Linux; raising urgency needs CAP_SYS_NICE, so a refusal is expected.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id), nice_of_priority(priority));
}

}  // namespace platform
