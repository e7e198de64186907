#include "client/proxy/core_client.h"

// Properties, users, the current user, the history, login and the sound test.

namespace {

auto no_args() {
    return [](mstream&) {};
}

// The server never sends the stored password, so the proxy never keeps one either.
const char* const password_key = "user.password";
const char* const username_key = "user.username";

}  // namespace

const std::string& CoreClient::get_property(const std::string& key,
                                            const std::string& default_value, bool force) {
    if (!force) {
        const auto it = properties_.find(key);
        if (it != properties_.end()) return it->second;
    }
    std::optional<std::string> value = call<std::string>(
        command_name::get_property,
        [&](mstream& s) {
            write_string(s, key);
            write_string(s, default_value);
        },
        read_string);
    if (value) {
        std::string& slot = properties_[key];
        slot = std::move(*value);
        return slot;
    }
    // Entries are never removed, so the reference stays valid for the proxy's life.
    return properties_[key];
}

bool CoreClient::set_property(const std::string& key, const std::string& value) {
    if ((key == password_key || key == username_key) && !credentials_allowed()) return false;
    if (!call_status(command_name::set_property, [&](mstream& s) {
            write_string(s, key);
            write_string(s, value);
        }))
        return false;
    if (key != password_key) properties_[key] = value;
    return true;
}

const user_map& CoreClient::get_users() {
    if (!users_.empty()) return users_;
    std::optional<user_map> all = call<user_map>(command_name::get_users, no_args(), read_user_map);
    if (all) users_ = std::move(*all);
    return users_;
}

bool CoreClient::set_users(const user_map& users) {
    if (!call_status(command_name::set_users, [&](mstream& s) { write_user_map(s, users); }))
        return false;
    users_ = users;
    // The server rebuilt every rule's per-user data for the new table.
    get_all_rules(true);
    return true;
}

int32_t CoreClient::get_current_user() {
    return call<int32_t>(command_name::get_current_user, no_args(),
                         [](mstream& s) { return read_int32(s); })
        .value_or(0);
}

const history& CoreClient::get_log(boost::gregorian::date from, boost::gregorian::date to) {
    std::optional<history> result = fetch_log(from, to);
    if (result) log_ = std::move(*result);
    return log_;
}

std::optional<history> CoreClient::fetch_log(boost::gregorian::date from,
                                             boost::gregorian::date to) {
    return call<history>(
        command_name::get_log,
        [&](mstream& s) {
            write_date(s, from);
            write_date(s, to);
        },
        read_history);
}

bool CoreClient::clear_log() {
    if (!call_status(command_name::clear_log, no_args())) return false;
    log_.clear_entries();
    return true;
}

bool CoreClient::credentials_allowed() {
    if (!credential_check_) return true;
    if (!credentials_allowed_) credentials_allowed_ = credential_check_();
    if (!*credentials_allowed_) last_status_ = -1;
    return *credentials_allowed_;
}

bool CoreClient::auth(const std::string& login, const std::string& password) {
    if (!credentials_allowed()) return false;
    const bool accepted = call_status(command_name::auth, [&](mstream& s) {
        write_string(s, login);
        write_string(s, password);
    });
    // The server keeps a connection that was logged in logged in after a refused attempt.
    if (accepted) logged_in_ = true;
    return accepted;
}

bool CoreClient::logout() {
    // Whatever the reply, the windows stop offering changes.
    logged_in_ = false;
    return call_status(command_name::logout, no_args());
}

bool CoreClient::play(const std::string& melody) {
    return call_status(command_name::play, [&](mstream& s) { write_string(s, melody); });
}
