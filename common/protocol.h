#pragma once

#include <cstdint>

// What both programs must agree on beyond the record encodings: the statuses that begin every
// reply of the control protocol and the rules that every database has under fixed ids.

// The statuses that begin every reply of the control protocol.
namespace status {
inline constexpr int32_t done = 0;             // results follow
inline constexpr int32_t not_logged_in = 1;    // the command needs the administrator login
inline constexpr int32_t wrong_login = 2;      // "auth" refused the name or the password
inline constexpr int32_t not_found = 4;        // an id in the request names no record
inline constexpr int32_t unknown_command = 5;  // the name is not a command
}  // namespace status

// The rules that a new database is created with and that both programs address by id.
namespace fixed_rule {
inline constexpr int32_t main = 16;    // every program's own rule passes its time on to it
inline constexpr int32_t days = 17;    // blocks only when every weekday schedule blocks
inline constexpr int32_t week = 18;    // the weekly limit and the week's used time
inline constexpr int32_t monday = 19;  // the weekday schedules and day limits: monday + day index
inline constexpr int32_t sunday = 25;
inline constexpr int32_t first = main;  // the fixed ids are first..last
inline constexpr int32_t last = sunday;

/// The weekday schedule rule of a day index (Monday 0 ... Sunday 6).
constexpr int32_t of_day(int day_index) {
    return monday + day_index;
}
}  // namespace fixed_rule
