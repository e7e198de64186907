#include "client/proxy/core_client.h"

// Construction, the connection, the reload, programs and rules. The group commands live in
// core_client_groups.cpp, properties, users, history and login in core_client_properties.cpp.

namespace {

auto no_args() {
    return [](mstream&) {};
}

auto read_count_value() {
    return [](mstream& s) { return read_int32(s); };
}

}  // namespace

CoreClient* g_core_client = nullptr;

CoreClient::CoreClient(smstream& connection) : stream_(connection) {
    if (stream_.is_connected()) reload();
}

void CoreClient::lose_connection() {
    lost_ = true;
    last_status_ = -1;
    try {
        stream_.discard();
        stream_.close();
    } catch (...) {
        // Closing a broken connection has nothing left to report.
    }
}

void CoreClient::reload() {
    programs_.clear();
    rules_.clear();
    program_groups_.clear();
    locker_groups_.clear();
    program_count_ = rule_count_ = programgroup_count_ = lockergroup_count_ = -1;
    if (lost_ || !stream_.is_connected()) return;

    struct {
        const char* command;
        int32_t* count;
    } const counts[] = {{command_name::get_progs_count, &program_count_},
                        {command_name::get_rules_count, &rule_count_},
                        {command_name::get_programgroups_count, &programgroup_count_},
                        {command_name::get_lockergroups_count, &lockergroup_count_}};
    for (const auto& c : counts) {
        const std::optional<int32_t> n = call<int32_t>(c.command, no_args(), read_count_value());
        // A negative count from the server would make "complete" meaningless; keep unknown.
        if (n && *n >= 0) *c.count = *n;
    }
    // A count of 0 is a complete, empty cache: nothing to fetch.
    if (programgroup_count_ != 0) get_programgroup(0);
    if (lockergroup_count_ != 0) get_lockergroup(0);
}

// ---- Programs ------------------------------------------------------------------------------

bool CoreClient::fetch_prog(int32_t id) {
    std::optional<program> record = call<program>(
        command_name::get_prog, [&](mstream& s) { write_int32(s, id); }, read_program);
    if (!record) return false;
    programs_[id] = std::move(*record);
    return true;
}

int32_t CoreClient::add_prog(const program& record) {
    const std::optional<int32_t> id = call<int32_t>(
        command_name::add_prog, [&](mstream& s) { write_program(s, record); }, read_count_value());
    if (!id) return 0;
    adjust_count(program_count_, +1);
    // The server works out the file's size and checksum; the cache must hold those, not the
    // zeros that were sent, or a later change of the record would send the zeros back. When
    // the fetch fails the record stays uncached and the cache incomplete.
    programs_.erase(*id);
    fetch_prog(*id);
    return *id;
}

bool CoreClient::set_prog(int32_t id, const program& record) {
    if (!call_status(command_name::set_prog, [&](mstream& s) {
            write_int32(s, id);
            write_program(s, record);
        }))
        return false;
    // The size and checksum are the server's, taken anew from the file at a new path; the cache
    // holds what the server stored. When the fetch fails the record stays uncached and the cache
    // incomplete.
    programs_.erase(id);
    fetch_prog(id);
    return true;
}

bool CoreClient::get_prog(int32_t id) {
    if (programs_.count(id) || complete(programs_, program_count_)) return true;
    return fetch_prog(id);
}

const program* CoreClient::find_prog(int32_t id) {
    get_prog(id);
    const auto it = programs_.find(id);
    return it == programs_.end() ? nullptr : &it->second;
}

std::optional<bool> CoreClient::prog_on_server(int32_t id) {
    if (fetch_prog(id)) return true;
    if (last_status_ != status::not_found) return std::nullopt;
    // Removed by another connection: the cached list no longer holds, whatever its count says.
    programs_.erase(id);
    program_count_ = -1;
    return false;
}

const program_map& CoreClient::get_all_progs() {
    if (complete(programs_, program_count_)) return programs_;
    std::optional<program_map> all =
        call<program_map>(command_name::get_all_progs, no_args(), read_program_map);
    if (all) {
        programs_ = std::move(*all);
        program_count_ = static_cast<int32_t>(programs_.size());
    }
    return programs_;
}

bool CoreClient::rule_in_use(int32_t rule_id, int32_t except_id) {
    const program_map& all = get_all_progs();
    // Without the whole list the answer is unknown, and a rule in use must never go.
    if (!complete(all, program_count_)) return true;
    for (const auto& [id, record] : all)
        if (id != except_id && record.rule_id == rule_id) return true;
    return false;
}

bool CoreClient::del_prog(int32_t id) {
    const program* cached = find_prog(id);
    // 0 when the program is not cached: there is then no rule of its own to remove.
    const int32_t own_rule = cached != nullptr ? cached->rule_id : 0;

    if (!call_status(command_name::del_prog, [&](mstream& s) { write_int32(s, id); })) return false;
    for (auto& [group_id, group] : program_groups_) group.programs.erase(id);
    // Status 0 means the server had the program, so its count dropped by one either way.
    programs_.erase(id);
    adjust_count(program_count_, -1);

    // The program's own rule goes with it, but never a fixed rule or one that another
    // program still names.
    if (own_rule > 0 && (own_rule < fixed_rule::first || own_rule > fixed_rule::last) &&
        !rule_in_use(own_rule, id))
        del_rule(own_rule);
    return true;
}

// ---- Rules ---------------------------------------------------------------------------------

bool CoreClient::fetch_rule(int32_t id) {
    std::optional<std::unique_ptr<rule>> record = call<std::unique_ptr<rule>>(
        command_name::get_rule, [&](mstream& s) { write_int32(s, id); }, read_rule_ptr);
    if (!record || !*record) return false;
    rules_[id] = std::move(*record);
    return true;
}

int32_t CoreClient::add_rule(const rule& record) {
    const std::optional<int32_t> id = call<int32_t>(
        command_name::add_rule, [&](mstream& s) { write_rule(s, record); }, read_count_value());
    if (!id) return 0;
    adjust_count(rule_count_, +1);
    // The server gives the stored rule per-user data for every user; keep its copy, not ours.
    rules_.erase(*id);
    fetch_rule(*id);
    return *id;
}

bool CoreClient::get_rule(int32_t id, bool reload) {
    if (!reload && (rules_.count(id) || complete(rules_, rule_count_))) return true;
    return fetch_rule(id);
}

const rule* CoreClient::find_rule(int32_t id) {
    get_rule(id, false);
    const auto it = rules_.find(id);
    return it == rules_.end() ? nullptr : it->second.get();
}

const rule_map& CoreClient::get_all_rules(bool force) {
    if (!force && complete(rules_, rule_count_)) return rules_;
    std::optional<rule_map> all =
        call<rule_map>(command_name::get_all_rules, no_args(), read_rule_map);
    if (all) {
        rules_ = std::move(*all);
        rule_count_ = static_cast<int32_t>(rules_.size());
    }
    return rules_;
}

bool CoreClient::set_rule(int32_t id, const rule& record) {
    if (!call_status(command_name::set_rule, [&](mstream& s) {
            write_int32(s, id);
            write_rule(s, record);
        }))
        return false;
    const auto it = rules_.find(id);
    if (it != rules_.end() && it->second) *it->second = record;
    return true;
}

bool CoreClient::del_rule(int32_t id) {
    if (!call_status(command_name::del_rule, [&](mstream& s) { write_int32(s, id); })) return false;
    rules_.erase(id);
    adjust_count(rule_count_, -1);
    // The server removes every link to the rule and takes it out of locker group 0 only.
    for (auto& [rule_id, cached] : rules_)
        if (cached) cached->delete_subrule(id);
    const auto root = locker_groups_.find(0);
    if (root != locker_groups_.end()) root->second.rules.erase(id);
    return true;
}

bool CoreClient::add_subrule(int32_t rule_id, const subrule_link& link) {
    if (!call_status(command_name::add_subrule, [&](mstream& s) {
            write_int32(s, rule_id);
            write_subrule_link(s, link);
        }))
        return false;
    get_rule(rule_id, false);
    const auto it = rules_.find(rule_id);
    if (it != rules_.end() && it->second) it->second->add_subrule(link.rule_id, link.factor);
    return true;
}

bool CoreClient::set_subrule(int32_t rule_id, int32_t subrule_id, const subrule_link& link) {
    if (!call_status(command_name::set_subrule, [&](mstream& s) {
            write_int32(s, rule_id);
            write_int32(s, subrule_id);
            write_subrule_link(s, link);
        }))
        return false;
    get_rule(rule_id, false);
    const auto it = rules_.find(rule_id);
    if (it != rules_.end() && it->second) it->second->set_subrule(subrule_id, link);
    return true;
}

bool CoreClient::del_subrule(int32_t rule_id, int32_t subrule_id) {
    if (!call_status(command_name::del_subrule, [&](mstream& s) {
            write_int32(s, rule_id);
            write_int32(s, subrule_id);
        }))
        return false;
    get_rule(rule_id, false);
    const auto it = rules_.find(rule_id);
    if (it != rules_.end() && it->second) it->second->delete_subrule(subrule_id);
    return true;
}
