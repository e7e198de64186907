// What both programs must agree on beyond the record encodings: the statuses that begin every
// reply of the control protocol, the command names and the rules that every database has under
// fixed ids.
#pragma once

#include <cstdint>

// The statuses that begin every reply of the control protocol.
namespace status {
inline constexpr int32_t done = 0;           // results follow
inline constexpr int32_t not_logged_in = 1;  // the command needs the administrator login
inline constexpr int32_t wrong_login = 2;    // "auth" refused the name or the password
// An id in the request names no record; also the answer to an administrator's change that
// could not be saved, which the server has undone: either way nothing changed.
inline constexpr int32_t not_found = 4;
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

// The names of the commands of the control protocol, sent as a NUL-terminated text before
// the arguments; they match byte for byte.
namespace command_name {
inline constexpr const char* auth = "auth";
inline constexpr const char* logout = "logout";
inline constexpr const char* add_prog = "add prog";
inline constexpr const char* del_prog = "del prog";
inline constexpr const char* get_prog = "get prog";
inline constexpr const char* set_prog = "set prog";
inline constexpr const char* get_all_progs = "get all progs";
inline constexpr const char* get_progs_count = "get progs count";
inline constexpr const char* add_rule = "add rule";
inline constexpr const char* del_rule = "del rule";
inline constexpr const char* get_rule = "get rule";
inline constexpr const char* set_rule = "set rule";
inline constexpr const char* set_subrule = "set subrule";
inline constexpr const char* add_subrule = "add subrule";
inline constexpr const char* del_subrule = "del subrule";
inline constexpr const char* get_all_rules = "get all rules";
inline constexpr const char* get_rules_count = "get rules count";
inline constexpr const char* get_property = "get property";
inline constexpr const char* set_property = "set property";
inline constexpr const char* get_users = "get users";
inline constexpr const char* set_users = "set users";
inline constexpr const char* get_current_user = "get current user";
inline constexpr const char* set_current_user = "set current user";
inline constexpr const char* play = "play";
inline constexpr const char* get_log = "get log";
inline constexpr const char* clear_log = "clear log";
inline constexpr const char* add_programgroup = "add programgroup";
inline constexpr const char* get_programgroup = "get programgroup";
inline constexpr const char* set_programgroup = "set programgroup";
inline constexpr const char* move_program_to_group = "move program to group";
inline constexpr const char* move_programgroup_to_group = "move programgroup to group";
inline constexpr const char* add_program_to_group = "add program to group";
inline constexpr const char* del_program_from_group = "del program from group";
inline constexpr const char* del_programgroup = "del programgroup";
inline constexpr const char* get_all_programgroups = "get all programgroups";
inline constexpr const char* get_programgroups_count = "get programgroups count";
inline constexpr const char* get_programgroups_list = "get programgroups list";
inline constexpr const char* add_lockergroup = "add lockergroup";
inline constexpr const char* del_lockergroup = "del lockergroup";
inline constexpr const char* get_lockergroup = "get lockergroup";
inline constexpr const char* set_lockergroup = "set lockergroup";
inline constexpr const char* move_locker_to_group = "move locker to group";
inline constexpr const char* move_lockergroup_to_group = "move lockergroup to group";
inline constexpr const char* add_locker_to_group = "add locker to group";
inline constexpr const char* del_locker_from_group = "del locker from group";
inline constexpr const char* get_all_lockergroups = "get all lockergroups";
inline constexpr const char* get_lockergroups_count = "get lockergroups count";
inline constexpr const char* get_lockergroups_list = "get lockergroups list";
inline constexpr const char* where_program = "where program";
inline constexpr const char* where_locker = "where locker";
}  // namespace command_name
