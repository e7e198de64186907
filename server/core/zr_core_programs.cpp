// Program and rule operations of the core.

#include <algorithm>
#include <cstdio>
#include <set>

#include "server/core/log.h"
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

namespace {

// The paths beyond the first of `p` that its sender gave: every one, except those that
// `before` (the program as stored, if any) lists as found where a copy ran. The client sends
// back the paths it was given, copies' included, and a copy's path stays one.
std::set<std::string> given_beyond_first(const program& p, const program* before) {
    std::set<std::string> given;
    for (std::size_t i = 1; i < p.paths.size(); ++i) {
        const std::string& path = p.paths[i];
        if (path == p.paths.front()) continue;
        const bool found_as_copy =
            before != nullptr && !before->names(path) &&
            std::find(before->paths.begin(), before->paths.end(), path) != before->paths.end();
        if (!found_as_copy) given.insert(path);
    }
    return given;
}

}  // namespace

void zr_core::set_program(std::int32_t id, const program& p) {
    auto found = program_map.find(id);
    program stored = p;
    stored.identity_stale = false;
    stored.exact_size = 0;
    stored.given_paths =
        given_beyond_first(p, found == program_map.end() ? nullptr : &found->second);
    // The size and checksum are the server's, never the sender's: the client sends back what it
    // was given, which is an older file's when the path changed. A save is the administrator's
    // word that the file now at the first path is the program's, so they are taken from it; while
    // the first path stays, the stored ones hold until it is read, and where it cannot be.
    identity_read::on_word word;
    if (found != program_map.end() && found->second.has_identity())
        word.replaced.emplace(found->second.size, found->second.checksum);
    const bool same_path = found != program_map.end() && !p.paths.empty() &&
                           !found->second.paths.empty() &&
                           found->second.paths.front() == p.paths.front();
    if (same_path) {
        stored.size = found->second.size;
        stored.checksum = found->second.checksum;
        stored.exact_size = found->second.exact_size;
        stored.blocks = found->second.blocks;
    } else {
        stored.size = 0;
        stored.checksum = unknown_checksum;
        stored.blocks.reset();
    }
    program& kept = program_map[id];
    kept = std::move(stored);
    take_identity(id, kept, same_path, false, std::move(word));
    look_at_every_process = true;
}

void zr_core::restore_program(std::int32_t id, const program& p) {
    program_map[id] = p;
    look_at_every_process = true;
}

void zr_core::delete_program(std::int32_t id) {
    // The counts of its lines left out are written while its name is known.
    if (program_map.count(id) != 0) flush_program_lines(true, id);
    if (program_map.erase(id) == 0) return;
    // What was known of its file goes with it; a read under way is dropped when it ends.
    identity_checks.erase(id);
    known_files.erase(id);
    refused_files.erase(id);
    waiting_programs.erase(id);
    look_at_every_process = true;
    for (auto& [group_id, group] : program_group_map) group.programs.erase(id);
    // A deleted program must not stay in the running set, or its warnings and its closing
    // would go on for a program the core no longer knows.
    running_programs.erase(id);
}

std::int32_t zr_core::add_program(const program& p) {
    program copy = p;
    copy.identity_stale = false;
    copy.size = 0;
    copy.checksum = unknown_checksum;
    copy.exact_size = 0;
    copy.blocks.reset();
    copy.given_paths = given_beyond_first(p, nullptr);
    const std::int32_t id =
        take_id(next_program_id, [this](std::int32_t i) { return program_map.count(i) != 0; });
    program& added = program_map.emplace(id, std::move(copy)).first->second;
    take_identity(id, added, false, false, identity_read::on_word{});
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
