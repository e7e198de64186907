// The property, user, current-user, sound and history commands.
#include <stdexcept>
#include <string_view>

#include "platform/ascii.h"
#include "server/core/log.h"
#include "server/service/auth.h"
#include "server/service/commands_detail.h"

namespace commands_detail {

namespace {

const std::string key_username = "user.username";
const std::string key_password = "user.password";
const std::string key_first_run = "first_run";

// The server publishes these at every start and the client opens the paths they name, so only
// the administrator may change them.
bool is_published_key(std::string_view key) {
    return key == "tips.path" || key == "help.path" || key == "log.path" || key == "sounds";
}

bool has_property(zr_core_base& core, const std::string& key) {
    return core.properties().count(key) != 0;
}

// The property table a connection without the login may grow to, in bytes of keys and values.
// The client's own settings and texts take a few kilobytes. Without a bound any local program
// could grow the table, which the server holds in memory and saves every second, until
// the disk or the memory runs out and enforcement stops.
constexpr size_t guest_property_bytes = 1u << 20;

size_t property_bytes(zr_core_base& core) {
    size_t total = 0;
    for (const auto& [key, value] : core.properties()) total += key.size() + value.size();
    return total;
}

// Whether storing a value of that size under the key is within what the connection may store:
// always with the login; without it while the table stays within guest_property_bytes, or when
// the table does not grow (an existing key gets a value no longer than its present one).
bool may_store(Command_Context& c, const std::string& key, size_t value_size) {
    if (c.connection.authenticated) return true;
    const size_t before = property_bytes(c.core);
    const auto it = c.core.properties().find(key);
    const size_t old_size = it == c.core.properties().end() ? 0 : key.size() + it->second.size();
    const size_t after = before - old_size + key.size() + value_size;
    return after <= guest_property_bytes || after <= before;
}

struct Key_Value_Args {
    std::string key;
    std::string value;
    auto fields() { return std::tie(key, value); }
};

struct Name_Args {
    std::string name;
    auto fields() { return std::tie(name); }
};

struct Users_Args {
    user_map_type table;
    auto fields() { return std::tie(table); }
};

struct Date_Range_Args {
    boost::gregorian::date from;
    boost::gregorian::date to;
    auto fields() { return std::tie(from, to); }
};

int32_t get_property(Command_Context& c, Key_Value_Args& a) {
    // The server's own properties: 4 says that no such record is there for a request.
    if (a.key == given_paths_key || a.key == sampled_blocks_key) return status::not_found;
    // The stored password never leaves the server.
    if (a.key == key_password) {
        write_string(c.results, std::string());
        return status::done;
    }
    // Storing the default of a missing login key would let any local program choose the
    // administrator's name or end the first run, so a connection without the login only reads.
    // The same holds for any missing key once the table is as large as such a connection may
    // make it: the default is answered and not stored.
    if (!c.connection.authenticated && !has_property(c.core, a.key) &&
        (a.key == key_username || a.key == key_first_run || !may_store(c, a.key, a.value.size()))) {
        write_string(c.results, a.value);
        return status::done;
    }
    write_string(c.results, c.core.get_property(a.key, a.value));
    return status::done;
}

int32_t set_property(Command_Context& c, Key_Value_Args& a) {
    if (a.key == given_paths_key || a.key == sampled_blocks_key) return status::not_found;
    if (a.key == key_password && a.value.find('\0') != std::string::npos)
        throw std::invalid_argument("a password cannot hold a NUL byte");
    // The administrator's login is chosen only by a connection that logged in, during the first
    // run with the installation's default login: the client starts in every desktop session, and
    // otherwise whoever reached it first after the installation, a child included, would choose
    // the administrator's password.
    if (!c.connection.authenticated) {
        if (a.key == key_first_run || a.key == key_username || a.key == key_password ||
            is_published_key(a.key))
            return status::not_logged_in;
        if (!may_store(c, a.key, a.value.size())) return status::not_logged_in;
    }
    if (a.key == key_first_run && a.value != "y") {
        // Past the first run each half of the login comes from the database where it holds it,
        // so a half-stored login would pair the stored half with the installation's other half.
        // The connection is logged in here, so 1 ("not logged in") would send the administrator
        // to a login that changes nothing; 4 says that a record the request needs is missing.
        if (!auth::own_login_stored(c.core)) {
            g_log.timed_line(
                "First run not ended: the administrator's login name and password are not both "
                "set");
            return status::not_found;
        }
        // The logins made with the installation's login end here, also when the end of the first
        // run then cannot be saved and is undone: the set-up logs in again with the installation's
        // login, which still works while the first run lasts, so this only errs on the safe side.
        if (auth::first_run_pending(c.core)) auth::first_run_ended(c.login);
    }
    std::string stored = a.value;
    // Hashing takes tens of milliseconds; the main cycle must not wait for it.
    if (a.key == key_password) run_unlocked(c, [&] { stored = auth::hash_password(a.value); });
    // Kept after the hashing, which releases g_mutex: the undo brings back the value this
    // change replaces, whatever another connection stored meanwhile.
    keep_for_undo(c, [&](change_undo& u) { u.keep_property(a.key); });
    c.core.set_property(a.key, stored);
    return status::done;
}

int32_t get_users(Command_Context& c, No_Args&) {
    write_user_map(c.results, c.core.users());
    return status::done;
}

int32_t set_users(Command_Context& c, Users_Args& a) {
    keep_for_undo(c, [](change_undo& u) { u.keep_users(); });
    c.core.set_users(a.table);
    return status::done;
}

int32_t get_current_user(Command_Context& c, No_Args&) {
    write_int32(c.results, c.core.current_user());
    return status::done;
}

int32_t set_current_user(Command_Context& c, Name_Args& a) {
    const std::string wanted = platform::ascii_lower(a.name);
    int32_t id = 0;
    for (const auto& [user_id, entry] : c.core.users()) {
        if (platform::ascii_lower(entry.name()) == wanted) {
            id = user_id;
            break;
        }
    }
    c.core.set_current_user(id);
    // The name as received; the log escapes any control byte in it.
    g_log.line("Try to login as '" + a.name + "'");
    return status::done;
}

int32_t play(Command_Context& c, Name_Args& a) {
    c.core.play_sound(a.name);
    return status::done;
}

// A date of the request with not-a-date read as +infinity: a range to it reaches past every run.
boost::gregorian::date normalised(boost::gregorian::date day) {
    return day.is_not_a_date() ? boost::gregorian::date(boost::gregorian::pos_infin) : day;
}

int32_t get_log(Command_Context& c, Date_Range_Args& a) {
    const auto from = normalised(a.from);
    const auto to = normalised(a.to);
    // A reversed range holds no run.
    write_history(c.results, from > to ? history() : c.core.run_history.range(from, to));
    return status::done;
}

int32_t clear_log(Command_Context& c, No_Args&) {
    if (c.undo != nullptr)
        c.undo->clear_history();
    else
        c.core.run_history.clear_entries();
    return status::done;
}

}  // namespace

void add_property_commands(Command_Table& table) {
    // "set property" checks the login itself, for the protected keys only.
    table.emplace_back(command_name::get_property, make_command(Login_Need::none, get_property));
    table.emplace_back(command_name::set_property,
                       make_command(Login_Need::by_command, set_property, Effect::changes));
}

void add_user_history_commands(Command_Table& table) {
    using enum Login_Need;
    using enum Effect;
    table.emplace_back(command_name::get_users, make_command(none, get_users));
    table.emplace_back(command_name::set_users, make_command(required, set_users, changes));
    table.emplace_back(command_name::get_current_user, make_command(none, get_current_user));
    // Choosing whose rules apply is the administrator's decision.
    table.emplace_back(command_name::set_current_user, make_command(required, set_current_user));
    table.emplace_back(command_name::play, make_command(none, play));
    table.emplace_back(command_name::get_log, make_command(none, get_log));
    table.emplace_back(command_name::clear_log, make_command(required, clear_log, changes));
}

}  // namespace commands_detail
