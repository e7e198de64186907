/*
 * Reads the connect plan from the environment and runs the connect loop.
 * `connect_plan_from_environment` starts from the struct's defaults and overrides only the fields
 * whose variables parse. `connect_with_retries` then opens the stream until it reports connected
 * or the attempts run out.
 */
#include "client/proxy/connect_loop.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/smstream.h"

namespace {

// The value of a variable that holds only decimal digits within [low, high].
bool env_number(const char* name, long low, long high, long& value) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return false;
    const char* end = text + std::strlen(text);
    long parsed = 0;
    auto [ptr, ec] = std::from_chars(text, end, parsed, 10);
    // A trailing character, as in "12ms", leaves ptr short of end, so the whole variable is
    // ignored and the default stays.
    if (ec != std::errc() || ptr != end || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

}  // namespace

connect_plan connect_plan_from_environment() {
    connect_plan plan;
    long value = 0;
    if (env_number("PLADORN_CONNECT_ATTEMPTS", 1, 100000, value))
        plan.attempts = static_cast<int>(value);
    if (env_number("PLADORN_CONNECT_DELAY_MS", 0, 60000, value))
        plan.delay = std::chrono::milliseconds(value);
    return plan;
}

bool connect_with_retries(smstream& stream, const connect_plan& plan,
                          const std::function<void(std::chrono::milliseconds)>& sleep) {
    // Checking the connection in the loop condition means a stream that is already connected gets
    // no attempt and no pause.
    for (int i = 0; i < plan.attempts && !stream.is_connected(); ++i) {
        stream.open();
        if (stream.is_connected()) break;
        // An empty sleep function falls back to the thread's real sleep.
        if (sleep)
            sleep(plan.delay);
        else
            std::this_thread::sleep_for(plan.delay);
    }
    return stream.is_connected();
}
