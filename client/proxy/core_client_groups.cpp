/*
 * Implements the group half of CoreClient on the shared call template. Lookups fetch one group by
 * id into program_groups_ or locker_groups_ unless it is cached or the cache is complete. List
 * calls replace the whole map and set its count from the list. Changes first need status 0, then
 * either store the sent group or erase the cache entries the server may have altered. Program
 * groups and locker groups follow the same pattern with their own maps, counts, commands and
 * decoders. A count of -1 makes the complete check fail, so the next list is fetched whole.
 */
#include "client/proxy/core_client.h"

#include <vector>

// The program-group and locker-group commands. The server's handling of membership changes
// reaches beyond the groups named in a request (a member that loses its last group falls back
// to group 0, a missing group is replaced by group 0, deleting a group deletes its member
// groups), so instead of guessing, each change drops the cached groups it may have touched;
// they are fetched again on their next lookup.

namespace {

// Writes no arguments, for commands that take none.
auto no_args() {
    return [](mstream&) {};
}

// The ids are copied into a vector owned by the lambda, so the writer stays valid after the
// initializer_list's backing array is gone. They are written in the given order: ids({3, 7})
// writes 3 then 7.
auto ids(std::initializer_list<int32_t> list) {
    return [values = std::vector<int32_t>(list)](mstream& s) {
        for (const int32_t v : values) write_int32(s, v);
    };
}

// Erasing an id that is not cached does nothing, so listing group 0 or the same id twice is
// harmless.
template <class Map>
void drop(Map& cache, std::initializer_list<int32_t> group_ids) {
    for (const int32_t id : group_ids) cache.erase(id);
}

}  // namespace

// ---- Program groups ------------------------------------------------------------------------

bool CoreClient::get_programgroup(int32_t id) {
    // A complete cache answers true even for an id it lacks: the id is taken as absent, nothing is
    // fetched, and find_programgroup then returns nullptr.
    if (program_groups_.count(id) || complete(program_groups_, programgroup_count_)) return true;
    std::optional<program_group> group =
        call<program_group>(command_name::get_programgroup, ids({id}), read_program_group);
    // A failed call leaves the cache as it was; last_status() tells a missing group (4) from a
    // call that reached no reply (-1).
    if (!group) return false;
    program_groups_[id] = std::move(*group);
    return true;
}

// The pointer points into program_groups_ and dangles once a later call drops, clears or replaces
// that entry.
const program_group* CoreClient::find_programgroup(int32_t id) {
    get_programgroup(id);
    const auto it = program_groups_.find(id);
    return it == program_groups_.end() ? nullptr : &it->second;
}

const program_group_map& CoreClient::get_all_programgroups() {
    if (complete(program_groups_, programgroup_count_)) return program_groups_;
    // On failure the old, partial cache is returned unchanged.
    std::optional<program_group_map> all = call<program_group_map>(
        command_name::get_all_programgroups, no_args(), read_program_group_map);
    if (all) {
        program_groups_ = std::move(*all);
        // Setting the count from the list itself makes the cache complete, so later lookups and
        // lists need no request.
        programgroup_count_ = static_cast<int32_t>(program_groups_.size());
    }
    return program_groups_;
}

bool CoreClient::set_programgroup(int32_t id, const program_group& group) {
    if (!call_status(command_name::set_programgroup, [&](mstream& s) {
            write_int32(s, id);
            write_program_group(s, group);
        }))
        return false;
    // The sent group is stored as the server's state without fetching it back.
    program_groups_[id] = group;
    return true;
}

int32_t CoreClient::add_programgroup(int32_t parent_id, const program_group& group) {
    const std::optional<int32_t> id = call<int32_t>(
        command_name::add_programgroup,
        [&](mstream& s) {
            write_int32(s, parent_id);
            write_program_group(s, group);
        },
        [](mstream& s) { return read_int32(s); });
    if (!id) return 0;
    // An unknown count stays unknown. A known count of 5 on a complete cache becomes 6, while the
    // drop below shrinks the map, so the cache is incomplete until the groups are fetched again.
    adjust_count(programgroup_count_, +1);
    // The new id went into the parent's subgroups, or group 0's when the parent is missing.
    drop(program_groups_, {*id, parent_id, 0});
    return *id;
}

bool CoreClient::del_programgroup(int32_t id) {
    if (!call_status(command_name::del_programgroup, ids({id}))) return false;
    // Member groups go recursively and their programs may fall back to group 0: how many
    // groups are left is unknown until they are fetched again.
    program_groups_.clear();
    programgroup_count_ = -1;
    return true;
}

bool CoreClient::add_program_to_group(int32_t group_id, int32_t program_id) {
    if (!call_status(command_name::add_program_to_group, ids({group_id, program_id}))) return false;
    // Group 0 is dropped with the named group because the server's fallback to group 0 can change
    // its members too.
    drop(program_groups_, {group_id, 0});
    return true;
}

bool CoreClient::del_program_from_group(int32_t group_id, int32_t program_id) {
    if (!call_status(command_name::del_program_from_group, ids({group_id, program_id})))
        return false;
    drop(program_groups_, {group_id, 0});
    return true;
}

bool CoreClient::move_program_to_group(int32_t from_id, int32_t to_id, int32_t program_id) {
    if (!call_status(command_name::move_program_to_group, ids({from_id, to_id, program_id})))
        return false;
    // Only the two named groups are dropped; group 0 stays cached on a move.
    drop(program_groups_, {from_id, to_id});
    return true;
}

bool CoreClient::move_programgroup_to_group(int32_t from_id, int32_t to_id, int32_t group_id) {
    if (!call_status(command_name::move_programgroup_to_group, ids({from_id, to_id, group_id})))
        return false;
    drop(program_groups_, {from_id, to_id});
    return true;
}

std::optional<std::set<int32_t>> CoreClient::where_program(int32_t program_id) {
    // The answer is not cached: every call asks the server.
    return call<std::set<int32_t>>(command_name::where_program, ids({program_id}), read_id_set);
}

// ---- Locker groups -------------------------------------------------------------------------

bool CoreClient::get_lockergroup(int32_t id) {
    // Same rule as get_programgroup, on the locker cache and its count.
    if (locker_groups_.count(id) || complete(locker_groups_, lockergroup_count_)) return true;
    std::optional<locker_group> group =
        call<locker_group>(command_name::get_lockergroup, ids({id}), read_locker_group);
    if (!group) return false;
    locker_groups_[id] = std::move(*group);
    return true;
}

const locker_group* CoreClient::find_lockergroup(int32_t id) {
    get_lockergroup(id);
    const auto it = locker_groups_.find(id);
    return it == locker_groups_.end() ? nullptr : &it->second;
}

const locker_group_map& CoreClient::get_all_lockergroups() {
    if (complete(locker_groups_, lockergroup_count_)) return locker_groups_;
    // As with program groups, failure keeps the old cache and success makes it complete.
    std::optional<locker_group_map> all = call<locker_group_map>(command_name::get_all_lockergroups,
                                                                 no_args(), read_locker_group_map);
    if (all) {
        locker_groups_ = std::move(*all);
        lockergroup_count_ = static_cast<int32_t>(locker_groups_.size());
    }
    return locker_groups_;
}

bool CoreClient::set_lockergroup(int32_t id, const locker_group& group) {
    if (!call_status(command_name::set_lockergroup, [&](mstream& s) {
            write_int32(s, id);
            write_locker_group(s, group);
        }))
        return false;
    locker_groups_[id] = group;
    return true;
}

int32_t CoreClient::add_lockergroup(int32_t parent_id, const locker_group& group) {
    const std::optional<int32_t> id = call<int32_t>(
        command_name::add_lockergroup,
        [&](mstream& s) {
            write_int32(s, parent_id);
            write_locker_group(s, group);
        },
        [](mstream& s) { return read_int32(s); });
    if (!id) return 0;
    adjust_count(lockergroup_count_, +1);
    // The new id, the parent and group 0 are dropped so each is fetched again on its next lookup.
    drop(locker_groups_, {*id, parent_id, 0});
    return *id;
}

bool CoreClient::del_lockergroup(int32_t id) {
    if (!call_status(command_name::del_lockergroup, ids({id}))) return false;
    // Deleting a locker group clears the whole locker cache and makes its count unknown, as
    // del_programgroup does.
    locker_groups_.clear();
    lockergroup_count_ = -1;
    return true;
}

bool CoreClient::add_locker_to_group(int32_t group_id, int32_t rule_id) {
    if (!call_status(command_name::add_locker_to_group, ids({group_id, rule_id}))) return false;
    // The rule may also have entered or left group 0, so group 0 goes with the named group.
    drop(locker_groups_, {group_id, 0});
    return true;
}

bool CoreClient::del_locker_from_group(int32_t group_id, int32_t rule_id) {
    if (!call_status(command_name::del_locker_from_group, ids({group_id, rule_id}))) return false;
    drop(locker_groups_, {group_id, 0});
    return true;
}

bool CoreClient::move_locker_to_group(int32_t from_id, int32_t to_id, int32_t rule_id) {
    if (!call_status(command_name::move_locker_to_group, ids({from_id, to_id, rule_id})))
        return false;
    drop(locker_groups_, {from_id, to_id});
    return true;
}

bool CoreClient::move_lockergroup_to_group(int32_t from_id, int32_t to_id, int32_t group_id) {
    if (!call_status(command_name::move_lockergroup_to_group, ids({from_id, to_id, group_id})))
        return false;
    // Group 0 stays cached; only the source and target groups are fetched again.
    drop(locker_groups_, {from_id, to_id});
    return true;
}
