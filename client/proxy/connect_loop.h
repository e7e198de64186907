#pragma once

#include <chrono>
#include <functional>

class smstream;

// The client's start-up connection: a number of connect attempts with a pause after each failed
// one (the last one included, so a server that never answers is given up after attempts x
// delay).

struct connect_plan {
    int attempts = 300;
    std::chrono::milliseconds delay{1000};
};

/// The plan of the running program: 300 attempts one second apart, unless the environment's
/// PLADORN_CONNECT_ATTEMPTS (1..100000) or PLADORN_CONNECT_DELAY_MS (0..60000) say otherwise
/// (for tests); values that are not plain numbers in range are ignored.
connect_plan connect_plan_from_environment();

/// Tries to connect `stream` by `plan`; `sleep` waits between attempts (the thread's sleep by
/// default). True once the stream is connected.
bool connect_with_retries(smstream& stream, const connect_plan& plan,
                          const std::function<void(std::chrono::milliseconds)>& sleep = {});
