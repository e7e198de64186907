/*
 * Reads the test settings from the environment. The tick period falls back to 200 ms unless its
 * value is a whole number from 10 to 5000, and the trace switch is read once and kept. TraceTick
 * then writes one numbered line per tick to standard error.
 */
#include "client/shell/tick_trace.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/proxy/schedule_stats.h"

namespace {

bool trace_enabled() {
    // Read on first use and cached, so later changes to the environment are ignored; only the
    // exact text "1" enables tracing.
    static const bool enabled = [] {
        const char* value = std::getenv("PLADORN_TRACE_TICKS");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

}  // namespace

int tick_period_ms_from_environment() {
    constexpr int default_period_ms = 200;
    const char* text = std::getenv("PLADORN_TICK_MS");
    if (text == nullptr || *text == '\0') return default_period_ms;
    const char* end = text + std::strlen(text);
    int value = 0;
    // The whole text must parse: "50ms" stops at 'm' and "5" is below 10, so both give 200, while
    // "250" gives 250.
    const auto [ptr, ec] = std::from_chars(text, end, value, 10);
    if (ec != std::errc() || ptr != end || value < 10 || value > 5000) return default_period_ms;
    return value;
}

void TraceTick(const tick_view& view, bool shown) {
    if (!trace_enabled()) return;
    // The count starts at 1 and counts only the ticks traced while tracing is on.
    static long tick = 0;
    std::fprintf(stderr, "pladorn tick %ld: day limit %s; week limit %s; %s\n", ++tick,
                 view.day ? view.day->limit.c_str() : "?",
                 view.week ? view.week->limit.c_str() : "?", shown ? "shown" : "hidden");
    std::fflush(stderr);
}
