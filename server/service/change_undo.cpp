#include "server/service/change_undo.h"

#include <algorithm>
#include <utility>

change_undo::change_undo(zr_core_base& core)
    : core_(core),
      next_program_id_(core.next_program_id),
      next_rule_id_(core.next_rule_id),
      next_program_group_id_(core.next_program_group_id),
      next_locker_group_id_(core.next_locker_group_id),
      applied_boundaries_(boundaries_now()) {}

change_undo::boundaries change_undo::boundaries_now() const {
    return {core_.next_day, core_.next_week, core_.next_month, core_.next_year};
}

void change_undo::keep_program(std::int32_t id) {
    if (programs_.count(id) != 0) return;
    kept_program kept;
    try {
        kept.record = core_.find_program(id);
    } catch (const not_found&) {
    }
    const auto run = core_.running_programs.find(id);
    if (run != core_.running_programs.end()) kept.running_since = run->second;
    programs_.emplace(id, std::move(kept));
}

void change_undo::added_program(std::int32_t id) {
    programs_.emplace(id, kept_program{});
}

void change_undo::keep_rule(std::int32_t id) {
    if (rules_.count(id) != 0) return;
    kept_rule kept;
    const auto it = core_.rule_map.find(id);
    if (it != core_.rule_map.end() && it->second) kept.before = std::make_unique<rule>(*it->second);
    rules_.emplace(id, std::move(kept));
}

void change_undo::keep_all_rules() {
    for (const auto& [id, r] : core_.rule_map) keep_rule(id);
}

void change_undo::added_rule(std::int32_t id) {
    rules_.emplace(id, kept_rule{});
}

void change_undo::keep_program_groups() {
    if (!program_groups_) program_groups_ = core_.program_group_map;
}

void change_undo::keep_locker_groups() {
    if (!locker_groups_) locker_groups_ = core_.locker_group_map;
}

void change_undo::keep_property(const std::string& key) {
    if (properties_.count(key) != 0) return;
    const auto& map = core_.properties();
    const auto it = map.find(key);
    properties_.emplace(key, it == map.end() ? std::nullopt : std::optional(it->second));
}

void change_undo::keep_users() {
    if (!users_) users_ = core_.users();
    keep_all_rules();
}

void change_undo::clear_history() {
    std::vector<history_entry> runs = core_.run_history.take_entries();
    // A second clear takes nothing more: the runs of the first are the ones to put back.
    if (!history_entries_) history_entries_ = std::move(runs);
}

void change_undo::applied() {
    applied_boundaries_ = boundaries_now();
    for (auto& [id, kept] : rules_) {
        const auto it = core_.rule_map.find(id);
        kept.existed_after = it != core_.rule_map.end() && it->second;
        if (kept.existed_after) kept.used_after = it->second->used;
    }
}

void change_undo::put_back_rule(std::int32_t id, kept_rule& kept, const boundaries& applied_at) {
    const auto it = core_.rule_map.find(id);
    const bool exists = it != core_.rule_map.end() && it->second;
    if (!kept.before) {
        // Added by the command. Links that reach it are unresolved below, before it goes.
        if (exists) {
            for (auto& [other_id, other] : core_.rule_map)
                if (other) other->clear_targets();
            core_.rule_map.erase(it);
        }
        return;
    }
    if (!exists) {
        core_.rule_map[id] = std::make_unique<rule>(*kept.before);
        return;
    }

    rule& now = *it->second;
    // The period of the rule's kind rolled over since the change: the used time from before
    // belongs to a period that is over, and what the rule holds now is the new period's.
    const boundaries current = boundaries_now();
    bool rolled = false;
    switch (kept.before->kind) {
        case period_kind::day:
            rolled = current.day != applied_at.day;
            break;
        case period_kind::week:
            rolled = current.week != applied_at.week;
            break;
        case period_kind::month:
            rolled = current.month != applied_at.month;
            break;
        case period_kind::year:
            rolled = current.year != applied_at.year;
            break;
    }
    std::map<std::int32_t, std::int32_t> used = kept.before->used;
    for (auto& [user, seconds] : used) {
        const auto held = now.used.find(user);
        if (held == now.used.end()) continue;
        if (rolled) {
            seconds = held->second;
            continue;
        }
        const auto after = kept.used_after.find(user);
        if (!kept.existed_after || after == kept.used_after.end()) continue;
        const std::int64_t charged = std::int64_t{held->second} - after->second;
        if (charged > 0)
            seconds = static_cast<std::int32_t>(
                std::min<std::int64_t>(std::int64_t{seconds} + charged, INT32_MAX));
    }

    const std::uint32_t pending = now.pending;
    const std::int32_t charge_stamp = now.charge_stamp;
    now = *kept.before;
    now.used = std::move(used);
    now.pending = pending;
    now.charge_stamp = charge_stamp;
}

void change_undo::undo() {
    const boundaries applied_at = applied_boundaries_;
    for (auto& [id, kept] : programs_) {
        bool exists = true;
        try {
            core_.find_program(id);
        } catch (const not_found&) {
            exists = false;
        }
        if (!kept.record) {
            // Added by the command; delete_program also drops it from the groups and from the
            // running set, where the cycle may have put it meanwhile.
            if (exists) core_.delete_program(id);
            continue;
        }
        core_.restore_program(id, *kept.record);
        // Deleted by the command: its run, if it was running, goes on from when it began. A
        // program the command only replaced keeps the running state the cycle gave it.
        if (!exists && kept.running_since) core_.running_programs[id] = *kept.running_since;
    }

    for (auto& [id, kept] : rules_) put_back_rule(id, kept, applied_at);
    if (!rules_.empty()) {
        // Links point into the rule map; after rules came back or went, every link is resolved
        // anew against the map as it is now.
        for (auto& [id, r] : core_.rule_map) {
            if (!r) continue;
            r->clear_targets();
            r->resolve_subrules(core_.rule_map);
        }
    }

    // The groups go back around the core's group operations, which would ask the next scan to
    // look at every running process for copies; the programs put back above asked for it
    // through restore_program and delete_program (a program put back may lack the path of a copy
    // that the cycle found while the change waited, and that copy still runs).
    if (program_groups_) core_.look_at_every_process = true;
    if (program_groups_) core_.program_group_map = std::move(*program_groups_);
    if (locker_groups_) core_.locker_group_map = std::move(*locker_groups_);
    for (auto& [key, held] : properties_) {
        if (held)
            core_.properties()[key] = *held;
        else
            core_.properties().erase(key);
    }
    if (users_) core_.users() = std::move(*users_);
    if (history_entries_) core_.run_history.put_back_entries(std::move(*history_entries_));

    core_.next_program_id = next_program_id_;
    core_.next_rule_id = next_rule_id_;
    core_.next_program_group_id = next_program_group_id_;
    core_.next_locker_group_id = next_locker_group_id_;

    if (!rules_.empty()) core_.reevaluate_rules();
}
