#include "server/service/commands.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "server/core/log.h"
#include "server/service/auth.h"
#include "server/service/commands_detail.h"

namespace commands_detail {

namespace {

struct Auth_Args {
    std::string name;
    std::string password;
    auto fields() { return std::tie(name, password); }
};

int32_t refuse_login(Command_Context& context) {
    // A connection that was logged in stays logged in.
    g_log.timed_line("Admin authentification failure");
    context.pause_before_reply = true;
    return status::wrong_login;
}

// A hash to check a password against when there is no real one, so that a wrong login name
// costs the same time as a wrong password.
const std::string& decoy_hash() {
    static const std::string hash = auth::hash_password("decoy");
    return hash;
}

int32_t execute_auth(Command_Context& context, Auth_Args& args) {
    const std::vector<auth::Expected_Login> expected =
        auth::expected_logins(context.core, context.login);

    // Hashing takes tens of milliseconds; the main cycle must not wait for it. Every way through
    // costs one hash, so the time of the answer does not tell whether a name was right or which
    // login it was.
    std::optional<auth::Expected_Login> matched;
    std::string upgraded;
    run_unlocked(context, [&] {
        bool hashed = false;
        for (const auth::Expected_Login& login : expected) {
            if (!auth::constant_time_equal(login.name, args.name)) continue;
            if (auth::is_hashed(login.password)) hashed = true;
            if (auth::password_matches(login.password, args.password)) {
                matched = login;
                break;
            }
        }
        if (matched && matched->password_from_core && !auth::is_hashed(matched->password))
            upgraded = auth::hash_password(args.password);
        else if (!hashed)
            auth::password_matches(decoy_hash(), args.password);
    });
    if (!matched) return refuse_login(context);

    // While the lock was released another connection may have ended the first run or changed
    // the login: only a login that is still accepted now counts.
    const std::vector<auth::Expected_Login> now =
        auth::expected_logins(context.core, context.login);
    if (std::find(now.begin(), now.end(), *matched) == now.end()) return refuse_login(context);

    auth::log_in(context.connection, *matched, context.login);
    // A plain password of an older database is kept as a salted hash from now on. The
    // installation's default password is not the administrator's and is never stored.
    if (!upgraded.empty()) context.core.set_property("user.password", upgraded);
    g_log.timed_line("Admin authentificate");
    return status::done;
}

// A logout of a connection that was not logged in says nothing new, and any program on the
// machine may send it as fast as it likes: its lines are limited as those of bad requests are.
log_rate_limit& logouts_without_login() {
    static log_rate_limit limit(g_log, "logouts without a login");
    return limit;
}

int32_t execute_logout(Command_Context& context, No_Args&) {
    const bool was_logged_in = context.connection.authenticated;
    context.connection = {};
    if (was_logged_in) {
        g_log.timed_line("Admin logout");
    } else {
        logouts_without_login().timed_line("Admin logout");
    }
    return status::done;
}

}  // namespace

void add_login_commands(Command_Table& table) {
    table.emplace_back(command_name::auth, make_command(Login_Need::none, execute_auth));
    table.emplace_back(command_name::logout, make_command(Login_Need::none, execute_logout));
}

}  // namespace commands_detail

namespace {

using namespace commands_detail;

Command_Table build_table() {
    Command_Table table;
    add_login_commands(table);
    add_program_rule_commands(table);
    add_program_group_commands(table);
    add_locker_group_commands(table);
    add_property_commands(table);
    add_where_commands(table);
    add_user_history_commands(table);
    return table;
}

struct Registry {
    std::map<std::string, Command, std::less<>> by_name;
    std::vector<std::string> names;

    Registry() {
        for (auto& [name, command] : build_table()) {
            names.push_back(name);
            by_name.emplace(name, std::move(command));
        }
    }
};

const Registry& registry() {
    static const Registry instance;
    return instance;
}

}  // namespace

const Command* find_command(std::string_view name) {
    const auto& map = registry().by_name;
    const auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

const std::vector<std::string>& command_names() {
    return registry().names;
}
