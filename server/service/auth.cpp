#include "server/service/auth.h"

#include <crypt.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/core/zr_core_base.h"

namespace auth {

namespace {

constexpr const char* kUserName = "user.username";
constexpr const char* kPassword = "user.password";
constexpr const char* kFirstRun = "first_run";

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};

// crypt_data is large (tens of kilobytes), so it lives on the heap, one per call.
std::string crypt_with_setting(std::string_view password, const std::string& setting) {
    if (password.find('\0') != std::string_view::npos)
        throw std::invalid_argument("password holds a NUL byte");
    auto data = std::make_unique<crypt_data>();
    const std::string phrase(password);
    const char* out = ::crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(*data));
    if (out == nullptr || out[0] == '*') throw std::runtime_error("password hashing failed");
    return out;
}

bool has_property(zr_core_base& core, const std::string& key) {
    return core.properties().count(key) != 0;
}

}  // namespace

std::string hash_password(std::string_view password) {
    std::unique_ptr<char, free_deleter> setting(
        ::crypt_gensalt_ra(std::string(hash_marker).c_str(), 0, nullptr, 0));
    if (!setting) throw std::runtime_error("no salt for the password hash");
    return crypt_with_setting(password, setting.get());
}

bool is_hashed(std::string_view stored) {
    return stored.substr(0, hash_marker.size()) == hash_marker;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Every byte of the longer input is visited, so the time depends only on the lengths.
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

bool password_matches(std::string_view stored, std::string_view given) {
    if (!is_hashed(stored)) return constant_time_equal(stored, given);
    if (given.find('\0') != std::string_view::npos) return false;
    std::string computed;
    try {
        computed = crypt_with_setting(given, std::string(stored));
    } catch (const std::runtime_error&) {
        return false;  // a damaged stored hash matches nothing
    }
    return constant_time_equal(computed, stored);
}

bool first_run_pending(zr_core_base& core) {
    return !has_property(core, kFirstRun) || core.get_property(kFirstRun, "") == "y";
}

bool own_login_stored(zr_core_base& core) {
    return has_property(core, kUserName) && has_property(core, kPassword);
}

std::vector<Expected_Login> expected_logins(zr_core_base& core, const Login_State& state) {
    const bool has_name = has_property(core, kUserName);
    const bool has_password = has_property(core, kPassword);
    std::vector<Expected_Login> logins;
    if (first_run_pending(core)) {
        // The stored pair first: where it is the installation's pair again, a login with it is
        // the administrator's own and outlives the first run.
        if (has_name && has_password)
            logins.push_back(
                {core.get_property(kUserName, ""), core.get_property(kPassword, ""), true, false});
        if (state.default_login)
            logins.push_back(
                {state.default_login->name, state.default_login->password, false, true});
        return logins;
    }

    Expected_Login login;
    if (has_name)
        login.name = core.get_property(kUserName, "");
    else if (state.default_login)
        login.name = state.default_login->name;
    else
        return logins;

    if (has_password) {
        login.password = core.get_property(kPassword, "");
        login.password_from_core = true;
    } else if (state.default_login) {
        login.password = state.default_login->password;
    } else {
        return logins;
    }
    logins.push_back(std::move(login));
    return logins;
}

void log_in(Connection_Login& connection, const Expected_Login& login, const Login_State& state) {
    connection.authenticated = true;
    connection.first_run_login.reset();
    if (login.ends_with_first_run) connection.first_run_login = state.first_run_ends;
}

void first_run_ended(Login_State& state) {
    ++state.first_run_ends;
}

void end_outlived_login(Connection_Login& connection, const Login_State& state) {
    // A count, not a look at "first_run" now: a first run that ended and began again (an
    // administrator set "first_run" back to "y") still ends the logins made before.
    if (connection.first_run_login && *connection.first_run_login != state.first_run_ends) {
        connection.authenticated = false;
        connection.first_run_login.reset();
    }
}

}  // namespace auth
