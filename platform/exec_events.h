// Internal to the platform layer: the kernel's process events (fork, exec, exit), used by the
// process listing to know which cached executables may have changed since the last pass.
#pragma once

#include <sys/types.h>

#include <functional>

#include <memory>

#include "platform/file.h"

namespace platform {

/// A subscription to the kernel's process events through the netlink process connector. It
/// needs CAP_NET_ADMIN and the initial network namespace; `open` checks that events really
/// arrive. Not thread-safe: one owner drains it.
class ExecEvents {
  public:
    /// Subscribes and proves the subscription with a short-lived child. Returns nullptr when
    /// events are not available here (no privilege, another network namespace, old kernel).
    static std::unique_ptr<ExecEvents> open();

    /// Sets the socket's receive buffer, where the events wait for the next drain, to `bytes`
    /// (the kernel's least where smaller); `open` gives room for thousands of events.
    void set_receive_buffer(int bytes);

    /// What `drain` found.
    enum class Drain {
        ok,       // every event since the previous drain was delivered to `changed`
        overrun,  // events were lost: every cached executable must be read again
        broken,   // the subscription failed: stop relying on it
    };

    /// Reads every pending event without blocking and calls `changed` with the process id of
    /// each process that was created, replaced its program or ended.
    Drain drain(const std::function<void(pid_t)>& changed);

  private:
    explicit ExecEvents(UniqueFd fd) : fd_(std::move(fd)) {}
    Drain empty_after_overrun();

    UniqueFd fd_;
    bool emptying_ = false;  // an overrun's queue is not yet empty
};

}  // namespace platform
