// Thread identity and priority, Windows-shaped.
#pragma once

namespace platform {

/// The kernel's id of the calling thread (never 0).
int current_thread_id();

/// Sets the priority of thread `thread_id` from a Windows thread priority value (15 time
/// critical, 2 highest, 1 above normal, 0 normal, -1 below normal, -2 lowest, below that idle)
/// through the thread's nice value. Raising urgency needs privilege; a refusal is ignored.
void set_thread_priority(int thread_id, int priority);

}  // namespace platform
