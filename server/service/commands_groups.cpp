// The program group and locker group commands, and the two "where" questions.
#include "server/service/commands_detail.h"

namespace commands_detail {

namespace {

// Arguments of the two add-group commands: the parent group id, then the group record. fields()
// returns references to both members, parent first, so whatever fills the arguments through it
// writes straight into this struct.
template <typename Group>
struct Parent_Group_Args {
    int32_t parent = 0;
    Group record;
    auto fields() { return std::tie(parent, record); }
};

// Arguments of set_programgroup and set_lockergroup: the id of the group to replace, then its new
// record, tied in that order.
template <typename Group>
struct Id_Group_Args {
    int32_t id = 0;
    Group record;
    auto fields() { return std::tie(id, record); }
};

// Collects the keys of a map whose keys convert to int32_t, in the map's iteration order; for an
// ordered map with keys 3, 7 and 9 the result is {3, 7, 9}, and an empty map gives an empty
// vector.
template <typename Map>
std::vector<int32_t> keys_of(const Map& map) {
    std::vector<int32_t> ids;
    // Exactly one id is pushed per map entry, so reserving the map's size avoids any regrowth.
    ids.reserve(map.size());
    for (const auto& entry : map) ids.push_back(entry.first);
    return ids;
}

// ---- program groups ------------------------------------------------------------------------

int32_t add_programgroup(Command_Context& c, Parent_Group_Args<program_group>& a) {
    // The whole program group map is kept for undo before the core call, because the snapshot must
    // show the state before the change; taken afterwards it would already hold the new group.
    keep_for_undo(c, [](change_undo& u) { u.keep_program_groups(); });
    // The id the core gives the new group is the only result written.
    write_int32(c.results, c.core.add_program_group(a.parent, a.record));
    return status::done;
}

// A lookup only, so no undo snapshot is taken; an unknown id answers not_found and writes no
// result.
int32_t get_programgroup(Command_Context& c, Id_Args& a) {
    const auto it = c.core.find_program_group(a.id);
    if (it == c.core.program_group_map.end()) return status::not_found;
    write_program_group(c.results, it->second);
    return status::done;
}

int32_t set_programgroup(Command_Context& c, Id_Group_Args<program_group>& a) {
    // The existence check comes before keep_for_undo, so a missing id returns not_found without
    // recording an undo step for a change that never happens.
    if (c.core.find_program_group(a.id) == c.core.program_group_map.end()) return status::not_found;
    keep_for_undo(c, [](change_undo& u) { u.keep_program_groups(); });
    c.core.set_program_group(a.id, a.record);
    return status::done;
}

// Forwards first, second and third to the core unchanged, with no lookup here, so any handling of
// an unknown id is the core's alone.
int32_t move_program_to_group(Command_Context& c, Three_Id_Args& a) {
    keep_for_undo(c, [](change_undo& u) { u.keep_program_groups(); });
    c.core.move_program_to_group(a.first, a.second, a.third);
    return status::done;
}

int32_t move_programgroup_to_group(Command_Context& c, Three_Id_Args& a) {
    keep_for_undo(c, [](change_undo& u) { u.keep_program_groups(); });
    c.core.move_program_group_to_group(a.first, a.second, a.third);
    return status::done;
}

// As with the move commands, both ids go to the core unchecked after the group map is kept for
// undo.
int32_t add_program_to_group(Command_Context& c, Two_Id_Args& a) {
    keep_for_undo(c, [](change_undo& u) { u.keep_program_groups(); });
    c.core.add_program_to_group(a.first, a.second);
    return status::done;
}

int32_t del_program_from_group(Command_Context& c, Two_Id_Args& a) {
    keep_for_undo(c, [](change_undo& u) { u.keep_program_groups(); });
    c.core.delete_program_from_group(a.first, a.second);
    return status::done;
}

// The whole map is kept, not just the deleted group, so undo also restores any other group the
// core changes while deleting this one.
int32_t del_programgroup(Command_Context& c, Id_Args& a) {
    keep_for_undo(c, [](change_undo& u) { u.keep_program_groups(); });
    c.core.delete_program_group(a.id);
    return status::done;
}

// Writes every group with its record; nothing changes, so there is no undo snapshot and the
// command is registered with no login need.
int32_t get_all_programgroups(Command_Context& c, No_Args&) {
    write_program_group_map(c.results, c.core.program_group_map);
    return status::done;
}

int32_t get_programgroups_count(Command_Context& c, No_Args&) {
    // The map size is narrowed to int32_t for the reply.
    write_int32(c.results, static_cast<int32_t>(c.core.program_group_map.size()));
    return status::done;
}

int32_t get_programgroups_list(Command_Context& c, No_Args&) {
    // Answers only the ids, in the map's order, through keys_of.
    write_id_vector(c.results, keys_of(c.core.program_group_map));
    return status::done;
}

// ---- locker groups -------------------------------------------------------------------------

int32_t add_lockergroup(Command_Context& c, Parent_Group_Args<locker_group>& a) {
    // Mirrors add_programgroup on the locker group map, keeping the locker groups for undo before
    // the core assigns the new id.
    keep_for_undo(c, [](change_undo& u) { u.keep_locker_groups(); });
    write_int32(c.results, c.core.add_locker_group(a.parent, a.record));
    return status::done;
}

// The locker group map is kept whole before the delete, for the same reason as in
// del_programgroup.
int32_t del_lockergroup(Command_Context& c, Id_Args& a) {
    keep_for_undo(c, [](change_undo& u) { u.keep_locker_groups(); });
    c.core.delete_locker_group(a.id);
    return status::done;
}

int32_t get_lockergroup(Command_Context& c, Id_Args& a) {
    const auto it = c.core.find_locker_group(a.id);
    // An unknown id answers not_found with nothing written.
    if (it == c.core.locker_group_map.end()) return status::not_found;
    write_locker_group(c.results, it->second);
    return status::done;
}

int32_t set_lockergroup(Command_Context& c, Id_Group_Args<locker_group>& a) {
    // Checked before the snapshot, so a missing group leaves no undo step behind.
    if (c.core.find_locker_group(a.id) == c.core.locker_group_map.end()) return status::not_found;
    keep_for_undo(c, [](change_undo& u) { u.keep_locker_groups(); });
    c.core.set_locker_group(a.id, a.record);
    return status::done;
}

// The three ids go to the core unchecked, in request order.
int32_t move_locker_to_group(Command_Context& c, Three_Id_Args& a) {
    keep_for_undo(c, [](change_undo& u) { u.keep_locker_groups(); });
    c.core.move_locker_to_group(a.first, a.second, a.third);
    return status::done;
}

int32_t move_lockergroup_to_group(Command_Context& c, Three_Id_Args& a) {
    keep_for_undo(c, [](change_undo& u) { u.keep_locker_groups(); });
    c.core.move_locker_group_to_group(a.first, a.second, a.third);
    return status::done;
}

// Both ids go to the core unchecked after the locker group map is kept for undo.
int32_t add_locker_to_group(Command_Context& c, Two_Id_Args& a) {
    keep_for_undo(c, [](change_undo& u) { u.keep_locker_groups(); });
    c.core.add_locker_to_group(a.first, a.second);
    return status::done;
}

int32_t del_locker_from_group(Command_Context& c, Two_Id_Args& a) {
    keep_for_undo(c, [](change_undo& u) { u.keep_locker_groups(); });
    c.core.delete_locker_from_group(a.first, a.second);
    return status::done;
}

int32_t get_all_lockergroups(Command_Context& c, No_Args&) {
    write_locker_group_map(c.results, c.core.locker_group_map);
    return status::done;
}

// The map size is narrowed to int32_t, as in get_programgroups_count.
int32_t get_lockergroups_count(Command_Context& c, No_Args&) {
    write_int32(c.results, static_cast<int32_t>(c.core.locker_group_map.size()));
    return status::done;
}

int32_t get_lockergroups_list(Command_Context& c, No_Args&) {
    write_id_vector(c.results, keys_of(c.core.locker_group_map));
    return status::done;
}

// ---- where ---------------------------------------------------------------------------------

int32_t where_program(Command_Context& c, Id_Args& a) {
    // find_program reports a missing program by throwing not_found, which becomes
    // status::not_found here; its return value is not needed. The groups are scanned only once the
    // program is known to exist, so an unknown id never answers an empty set.
    try {
        c.core.find_program(a.id);
    } catch (const not_found&) {
        return status::not_found;
    }
    // The std::set keeps the group ids sorted and unique; a program listed by groups 5 and 2
    // answers {2, 5}, and a program in no group answers an empty set.
    std::set<int32_t> groups;
    for (const auto& [id, group] : c.core.program_group_map)
        if (group.programs.count(a.id) != 0) groups.insert(id);
    write_id_set(c.results, groups);
    return status::done;
}

int32_t where_locker(Command_Context& c, Id_Args& a) {
    // The id is checked against rule_map, so this asks about a rule; a rule that exists but is
    // listed by no locker group answers an empty set, not not_found.
    if (c.core.rule_map.count(a.id) == 0) return status::not_found;
    // Only the lowest group that lists the rule is reported, as the client expects one.
    std::set<int32_t> groups;
    // The scan follows the map's order and stops at the first group whose rules contain the id, so
    // the set holds at most one id: if groups 1 and 4 both list rule 9, the answer is {1}.
    for (const auto& [id, group] : c.core.locker_group_map) {
        if (group.rules.count(a.id) != 0) {
            groups.insert(id);
            break;
        }
    }
    write_id_set(c.results, groups);
    return status::done;
}

}  // namespace

// Each command that changes data needs the login and is marked as a change; each reader needs no
// login and is registered without an effect.
void add_program_group_commands(Command_Table& table) {
    using enum Login_Need;
    using enum Effect;
    table.emplace_back(command_name::add_programgroup,
                       make_command(required, add_programgroup, changes));
    table.emplace_back(command_name::get_programgroup, make_command(none, get_programgroup));
    table.emplace_back(command_name::set_programgroup,
                       make_command(required, set_programgroup, changes));
    table.emplace_back(command_name::move_program_to_group,
                       make_command(required, move_program_to_group, changes));
    table.emplace_back(command_name::move_programgroup_to_group,
                       make_command(required, move_programgroup_to_group, changes));
    table.emplace_back(command_name::add_program_to_group,
                       make_command(required, add_program_to_group, changes));
    table.emplace_back(command_name::del_program_from_group,
                       make_command(required, del_program_from_group, changes));
    table.emplace_back(command_name::del_programgroup,
                       make_command(required, del_programgroup, changes));
    table.emplace_back(command_name::get_all_programgroups,
                       make_command(none, get_all_programgroups));
    table.emplace_back(command_name::get_programgroups_count,
                       make_command(none, get_programgroups_count));
    table.emplace_back(command_name::get_programgroups_list,
                       make_command(none, get_programgroups_list));
}

// The same split as for the program groups: writers need the login and are marked as changes,
// readers need nothing.
void add_locker_group_commands(Command_Table& table) {
    using enum Login_Need;
    using enum Effect;
    table.emplace_back(command_name::add_lockergroup,
                       make_command(required, add_lockergroup, changes));
    table.emplace_back(command_name::del_lockergroup,
                       make_command(required, del_lockergroup, changes));
    table.emplace_back(command_name::get_lockergroup, make_command(none, get_lockergroup));
    table.emplace_back(command_name::set_lockergroup,
                       make_command(required, set_lockergroup, changes));
    table.emplace_back(command_name::move_locker_to_group,
                       make_command(required, move_locker_to_group, changes));
    table.emplace_back(command_name::move_lockergroup_to_group,
                       make_command(required, move_lockergroup_to_group, changes));
    table.emplace_back(command_name::add_locker_to_group,
                       make_command(required, add_locker_to_group, changes));
    table.emplace_back(command_name::del_locker_from_group,
                       make_command(required, del_locker_from_group, changes));
    table.emplace_back(command_name::get_all_lockergroups,
                       make_command(none, get_all_lockergroups));
    table.emplace_back(command_name::get_lockergroups_count,
                       make_command(none, get_lockergroups_count));
    table.emplace_back(command_name::get_lockergroups_list,
                       make_command(none, get_lockergroups_list));
}

// Both questions only read, so they are open without the login and carry no effect.
void add_where_commands(Command_Table& table) {
    table.emplace_back(command_name::where_program, make_command(Login_Need::none, where_program));
    table.emplace_back(command_name::where_locker, make_command(Login_Need::none, where_locker));
}

}  // namespace commands_detail
