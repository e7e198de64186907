// The program and rule commands.
#include "server/service/commands_detail.h"

namespace commands_detail {

namespace {

// The single program record that add_prog stores.
struct Program_Args {
    program record;
    auto fields() { return std::tie(record); }
};

// The id of the program set_prog replaces, then its new record.
struct Id_Program_Args {
    int32_t id = 0;
    program record;
    auto fields() { return std::tie(id, record); }
};

struct Rule_Args {
    rule record;
    auto fields() { return std::tie(record); }
};

struct Id_Rule_Args {
    int32_t id = 0;
    rule record;
    auto fields() { return std::tie(id, record); }
};

// The rule, the subrule id within it, and the link set_subrule stores for that pair.
struct Set_Subrule_Args {
    int32_t rule_id = 0;
    int32_t subrule_id = 0;
    subrule_link link;
    auto fields() { return std::tie(rule_id, subrule_id, link); }
};

// The rule and the link that add_subrule gives to it.
struct Add_Subrule_Args {
    int32_t rule_id = 0;
    subrule_link link;
    auto fields() { return std::tie(rule_id, link); }
};

// Turns the not_found exception of find_program into a bool, so a handler can check for the
// program before it takes an undo snapshot.
bool has_program(zr_core_base& core, int32_t id) {
    try {
        core.find_program(id);
        return true;
    } catch (const not_found&) {
        return false;
    }
}

// The returned pointer belongs to the map entry, not the caller; nullptr means no rule has that
// id.
rule* find_rule(zr_core_base& core, int32_t id) {
    const auto it = core.rule_map.find(id);
    return it == core.rule_map.end() ? nullptr : it->second.get();
}

// find_subrule gives a position in links(), and any position at or past links().size() means the
// link is absent; with three links, 3 gives false. An unknown rule also gives false.
bool has_link(zr_core_base& core, int32_t rule_id, int32_t subrule_id) {
    const rule* r = find_rule(core, rule_id);
    return r != nullptr && r->find_subrule(subrule_id) < r->links().size();
}

int32_t add_prog(Command_Context& c, Program_Args& a) {
    // The core refreshes the file identity here, after the login check.
    const int32_t id = c.core.add_program(a.record);
    // The snapshot comes after the add, because the new id is only known then; the reference
    // capture reads that id.
    keep_for_undo(c, [&](change_undo& u) { u.added_program(id); });
    write_int32(c.results, id);
    return status::done;
}

int32_t del_prog(Command_Context& c, Id_Args& a) {
    if (!has_program(c.core, a.id)) return status::not_found;
    // The program groups are kept along with the program, so undo also restores any membership the
    // delete changes.
    keep_for_undo(c, [&](change_undo& u) {
        u.keep_program(a.id);
        u.keep_program_groups();
    });
    c.core.delete_program(a.id);
    return status::done;
}

int32_t get_prog(Command_Context& c, Id_Args& a) {
    try {
        // write_program runs only once find_program has returned, so a not_found answer writes
        // nothing.
        write_program(c.results, c.core.find_program(a.id));
    } catch (const not_found&) {
        return status::not_found;
    }
    return status::done;
}

int32_t set_prog(Command_Context& c, Id_Program_Args& a) {
    if (!has_program(c.core, a.id)) return status::not_found;
    keep_for_undo(c, [&](change_undo& u) { u.keep_program(a.id); });
    c.core.set_program(a.id, a.record);
    return status::done;
}

int32_t get_all_progs(Command_Context& c, No_Args&) {
    write_program_map(c.results, c.core.get_all_programs());
    return status::done;
}

int32_t get_progs_count(Command_Context& c, No_Args&) {
    write_int32(c.results, c.core.get_programs_count());
    return status::done;
}

int32_t add_rule(Command_Context& c, Rule_Args& a) {
    const int32_t id = c.core.add_rule(a.record);
    // As in add_prog, the snapshot records the added id only after the core has assigned it.
    keep_for_undo(c, [&](change_undo& u) { u.added_rule(id); });
    write_int32(c.results, id);
    return status::done;
}

int32_t del_rule(Command_Context& c, Id_Args& a) {
    // Checked before the snapshot, so a missing rule leaves no undo step.
    if (find_rule(c.core, a.id) == nullptr) return status::not_found;
    // Every rule loses its links to the deleted one, and locker group 0 loses its id.
    keep_for_undo(c, [&](change_undo& u) {
        u.keep_all_rules();
        u.keep_locker_groups();
    });
    c.core.delete_rule(a.id);
    return status::done;
}

int32_t get_rule(Command_Context& c, Id_Args& a) {
    const rule* r = find_rule(c.core, a.id);
    if (r == nullptr) return status::not_found;
    write_rule(c.results, *r);
    return status::done;
}

int32_t set_rule(Command_Context& c, Id_Rule_Args& a) {
    if (find_rule(c.core, a.id) == nullptr) return status::not_found;
    keep_for_undo(c, [&](change_undo& u) { u.keep_rule(a.id); });
    c.core.set_rule(a.id, a.record);
    return status::done;
}

int32_t set_subrule(Command_Context& c, Set_Subrule_Args& a) {
    // Unlike its two neighbours, this command answers 1 for a missing rule or link.
    if (!has_link(c.core, a.rule_id, a.subrule_id)) return status::not_logged_in;
    keep_for_undo(c, [&](change_undo& u) { u.keep_rule(a.rule_id); });
    c.core.set_subrule(a.rule_id, a.subrule_id, a.link);
    return status::done;
}

int32_t add_subrule(Command_Context& c, Add_Subrule_Args& a) {
    // Only the rule has to exist; the link itself is new.
    if (find_rule(c.core, a.rule_id) == nullptr) return status::not_found;
    keep_for_undo(c, [&](change_undo& u) { u.keep_rule(a.rule_id); });
    c.core.add_subrule(a.rule_id, a.link);
    return status::done;
}

int32_t del_subrule(Command_Context& c, Two_Id_Args& a) {
    // first is the rule id and second is the subrule id, the same order has_link expects.
    if (!has_link(c.core, a.first, a.second)) return status::not_found;
    keep_for_undo(c, [&](change_undo& u) { u.keep_rule(a.first); });
    c.core.delete_subrule(a.first, a.second);
    return status::done;
}

int32_t get_all_rules(Command_Context& c, No_Args&) {
    write_rule_map(c.results, c.core.rule_map);
    return status::done;
}

int32_t get_rules_count(Command_Context& c, No_Args&) {
    // The map size is narrowed to int32_t for the reply.
    write_int32(c.results, static_cast<int32_t>(c.core.rule_map.size()));
    return status::done;
}

}  // namespace

// Writers need the login and are marked as changes; readers need no login and are registered
// without an effect.
void add_program_rule_commands(Command_Table& table) {
    using enum Login_Need;
    using enum Effect;
    table.emplace_back(command_name::add_prog, make_command(required, add_prog, changes));
    table.emplace_back(command_name::del_prog, make_command(required, del_prog, changes));
    table.emplace_back(command_name::get_prog, make_command(none, get_prog));
    table.emplace_back(command_name::set_prog, make_command(required, set_prog, changes));
    table.emplace_back(command_name::get_all_progs, make_command(none, get_all_progs));
    table.emplace_back(command_name::get_progs_count, make_command(none, get_progs_count));
    table.emplace_back(command_name::add_rule, make_command(required, add_rule, changes));
    table.emplace_back(command_name::del_rule, make_command(required, del_rule, changes));
    table.emplace_back(command_name::get_rule, make_command(none, get_rule));
    table.emplace_back(command_name::set_rule, make_command(required, set_rule, changes));
    table.emplace_back(command_name::set_subrule, make_command(required, set_subrule, changes));
    table.emplace_back(command_name::add_subrule, make_command(required, add_subrule, changes));
    table.emplace_back(command_name::del_subrule, make_command(required, del_subrule, changes));
    table.emplace_back(command_name::get_all_rules, make_command(none, get_all_rules));
    table.emplace_back(command_name::get_rules_count, make_command(none, get_rules_count));
}

}  // namespace commands_detail
