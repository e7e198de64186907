// Program group and locker group operations of the core. Group 0 of each kind is the root; an
// operation that needs a missing root creates it empty. A change to the program groups, like a
// change to the programs, makes the next scan look at every running process for copies.

#include <set>
#include <vector>

#include "server/core/zr_core.h"

namespace {

// Moves `member` from one set to another when both groups exist and `from` lists it.
template <class Map, class Set>
void move_member(Map& groups, std::int32_t from, std::int32_t to, std::int32_t member,
                 Set Map::mapped_type::*set) {
    auto source = groups.find(from);
    auto target = groups.find(to);
    if (source == groups.end() || target == groups.end()) return;
    if ((source->second.*set).erase(member) == 0) return;
    (target->second.*set).insert(member);
}

// Removes `member` from the group's set; when no group lists it any more it falls back to the
// root. Nothing changes when the group does not exist or does not list it.
template <class Map, class Set>
void remove_member(Map& groups, std::int32_t group_id, std::int32_t member,
                   Set Map::mapped_type::*set) {
    auto it = groups.find(group_id);
    if (it == groups.end() || (it->second.*set).erase(member) == 0) return;
    for (const auto& [id, group] : groups)
        if ((group.*set).count(member) != 0) return;
    (groups[0].*set).insert(member);
}

// One group being deleted: its id, its subgroups as they were when it was reached, and the
// next of them to visit.
struct delete_frame {
    std::int32_t id;
    std::vector<std::int32_t> subgroups;
    std::size_t next = 0;
};

// Deletes a group and, depth first in ascending order, every group it lists as a subgroup.
// `enter` runs when a group is reached (its entry exists by then), `leave` after its subgroups.
// An explicit stack keeps deep trees from exhausting the thread's stack, and every group is
// visited at most once per call, so groups that list each other (or themselves) end.
template <class Map, class Enter>
void delete_group_tree(Map& groups, std::int32_t root_id, Enter enter) {
    std::set<std::int32_t> visited;
    std::vector<delete_frame> stack;
    auto reach = [&](std::int32_t id) {
        visited.insert(id);
        auto& group = groups[id];  // a missing group is created empty and removed below
        enter(group);
        stack.push_back({id, {group.groups.begin(), group.groups.end()}});
    };
    reach(root_id);
    while (!stack.empty()) {
        delete_frame& top = stack.back();
        if (top.next < top.subgroups.size()) {
            const std::int32_t child = top.subgroups[top.next++];
            if (visited.count(child) == 0) reach(child);
            continue;
        }
        const std::int32_t id = top.id;
        stack.pop_back();
        groups[0].groups.erase(id);
        groups.erase(id);
    }
}

}  // namespace

program_group& zr_core::program_root() {
    return program_group_map[0];
}

locker_group& zr_core::locker_root() {
    return locker_group_map[0];
}

std::int32_t zr_core::add_program_group(std::int32_t parent, const program_group& g) {
    const std::int32_t id = take_id(
        next_program_group_id, [this](std::int32_t i) { return program_group_map.count(i) != 0; });
    // The parent is looked up before the new group exists, so a parent id that equals the
    // new id means the root, not a group that lists itself.
    const bool parent_exists = program_group_map.count(parent) != 0;
    program_group_map.emplace(id, g);
    look_at_every_process = true;
    (parent_exists ? program_group_map.at(parent) : program_root()).groups.insert(id);
    return id;
}

void zr_core::move_program_to_group(std::int32_t from, std::int32_t to, std::int32_t program_id) {
    look_at_every_process = true;
    move_member(program_group_map, from, to, program_id, &program_group::programs);
}

void zr_core::move_program_group_to_group(std::int32_t from, std::int32_t to,
                                          std::int32_t group_id) {
    move_member(program_group_map, from, to, group_id, &program_group::groups);
}

void zr_core::add_program_to_group(std::int32_t group_id, std::int32_t program_id) {
    look_at_every_process = true;
    auto it = program_group_map.find(group_id);
    (it == program_group_map.end() ? program_root() : it->second).programs.insert(program_id);
}

void zr_core::delete_program_from_group(std::int32_t group_id, std::int32_t program_id) {
    look_at_every_process = true;
    remove_member(program_group_map, group_id, program_id, &program_group::programs);
}

void zr_core::delete_program_group(std::int32_t group_id) {
    look_at_every_process = true;
    std::set<std::int32_t> orphans;
    delete_group_tree(program_group_map, group_id, [&](const program_group& g) {
        orphans.insert(g.programs.begin(), g.programs.end());
    });
    // Programs of the deleted groups reach the root only when no other group still lists them.
    for (std::int32_t program_id : orphans) {
        bool listed = false;
        for (const auto& [id, group] : program_group_map)
            if (group.programs.count(program_id) != 0) {
                listed = true;
                break;
            }
        if (!listed) add_program_to_group(0, program_id);
    }
}

program_group_map_type::iterator zr_core::find_program_group(std::int32_t group_id) {
    return program_group_map.find(group_id);
}

void zr_core::set_program_group(std::int32_t group_id, const program_group& g) {
    auto it = program_group_map.find(group_id);
    if (it == program_group_map.end()) return;
    it->second = g;
    look_at_every_process = true;
}

std::int32_t zr_core::add_locker_group(std::int32_t parent, const locker_group& g) {
    const std::int32_t id = take_id(
        next_locker_group_id, [this](std::int32_t i) { return locker_group_map.count(i) != 0; });
    // The parent is looked up before the new group exists, so a parent id that equals the
    // new id means the root, not a group that lists itself.
    const bool parent_exists = locker_group_map.count(parent) != 0;
    locker_group_map.emplace(id, g);
    (parent_exists ? locker_group_map.at(parent) : locker_root()).groups.insert(id);
    return id;
}

void zr_core::delete_locker_group(std::int32_t group_id) {
    // Unlike programs, the rules of a deleted locker group always join the root.
    delete_group_tree(locker_group_map, group_id, [this](const locker_group& g) {
        const std::set<std::int32_t> rules = g.rules;  // the root may be g itself
        locker_root().rules.insert(rules.begin(), rules.end());
    });
}

void zr_core::move_locker_to_group(std::int32_t from, std::int32_t to, std::int32_t rule_id) {
    move_member(locker_group_map, from, to, rule_id, &locker_group::rules);
}

void zr_core::move_locker_group_to_group(std::int32_t from, std::int32_t to,
                                         std::int32_t group_id) {
    move_member(locker_group_map, from, to, group_id, &locker_group::groups);
}

void zr_core::add_locker_to_group(std::int32_t group_id, std::int32_t rule_id) {
    auto it = locker_group_map.find(group_id);
    (it == locker_group_map.end() ? locker_root() : it->second).rules.insert(rule_id);
}

void zr_core::delete_locker_from_group(std::int32_t group_id, std::int32_t rule_id) {
    remove_member(locker_group_map, group_id, rule_id, &locker_group::rules);
}

locker_group_map_type::iterator zr_core::find_locker_group(std::int32_t group_id) {
    return locker_group_map.find(group_id);
}

void zr_core::set_locker_group(std::int32_t group_id, const locker_group& g) {
    auto it = locker_group_map.find(group_id);
    if (it != locker_group_map.end()) it->second = g;
}
