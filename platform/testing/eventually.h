// Waiting in tests for something that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace platform {

/// Asks `done` every `poll` until it says yes or `timeout` is over, and asks a last time then.
/// True when it said yes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

}  // namespace platform
