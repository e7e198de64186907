// Program and rule operations of the core.

#include <set>

#include "server/core/zr_core.h"

program_map_type zr_core::get_all_programs() {
    return program_map;
}

std::int32_t zr_core::get_programs_count() {
    return static_cast<std::int32_t>(program_map.size());
}

program& zr_core::find_program(std::int32_t id) {
    auto it = program_map.find(id);
    if (it == program_map.end()) throw not_found();
    return it->second;
}

void zr_core::set_program(std::int32_t id, const program& p) {
    // The size and checksum that p carries are kept: the file identity is only computed when
    // a program is added.
    program_map[id] = p;
    look_at_every_process = true;
}

void zr_core::delete_program(std::int32_t id) {
    if (program_map.erase(id) == 0) return;
    look_at_every_process = true;
    for (auto& [group_id, group] : program_group_map) group.programs.erase(id);
    // A deleted program must not stay in the running set, or its warnings and its closing
    // would go on for a program the core no longer knows.
    running_programs.erase(id);
}

std::int32_t zr_core::add_program(const program& p) {
    program copy = p;
    copy.refresh_identity();
    const std::int32_t id =
        take_id(next_program_id, [this](std::int32_t i) { return program_map.count(i) != 0; });
    program_map.emplace(id, std::move(copy));
    // A copy of it may run already.
    look_at_every_process = true;
    return id;
}

void zr_core::resolve_links(rule& r) {
    // Targets that came with an assigned rule may point anywhere; only the rule map decides
    // which rule a link reaches.
    r.clear_targets();
    r.resolve_subrules(rule_map);
}

std::int32_t zr_core::add_rule(const rule& r) {
    const std::int32_t id =
        take_id(next_rule_id, [this](std::int32_t i) { return rule_map.count(i) != 0; });
    auto stored = std::make_unique<rule>(std::string(), period_kind::day);
    *stored = r;
    rule& added = *stored;
    rule_map.emplace(id, std::move(stored));
    resolve_links(added);
    std::set<std::int32_t> wanted;
    for (const auto& [user_id, entry] : user_map) wanted.insert(user_id);
    added.update_users(wanted, {});
    reevaluate_rules();
    return id;
}

void zr_core::delete_rule(std::int32_t id) {
    // delete_subrule removes every link to the id, duplicates included, so no link can reach
    // the rule object destroyed below.
    for (auto& [rule_id, r] : rule_map) r->delete_subrule(id);
    locker_root().rules.erase(id);
    rule_map.erase(id);
}

void zr_core::set_rule(std::int32_t id, const rule& r) {
    auto it = rule_map.find(id);
    if (it == rule_map.end()) return;
    *it->second = r;
    resolve_links(*it->second);
    reevaluate_rules();
}

void zr_core::set_subrule(std::int32_t rule_id, std::int32_t subrule_id, const subrule_link& link) {
    auto it = rule_map.find(rule_id);
    if (it == rule_map.end()) return;
    it->second->set_subrule(subrule_id, link);
    resolve_links(*it->second);
    reevaluate_rules();
}

void zr_core::add_subrule(std::int32_t rule_id, const subrule_link& link) {
    auto it = rule_map.find(rule_id);
    if (it == rule_map.end()) return;
    it->second->add_subrule(link.rule_id, link.factor);
    resolve_links(*it->second);
    reevaluate_rules();
}

void zr_core::delete_subrule(std::int32_t rule_id, std::int32_t subrule_id) {
    auto it = rule_map.find(rule_id);
    if (it == rule_map.end()) return;
    it->second->delete_subrule(subrule_id);
    resolve_links(*it->second);
    reevaluate_rules();
}
