#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class zr_core_base;

// The installation's default administrator login (D/Data/default-login), read by the server
// process at start. While the first-run set-up has not finished it always works, so that an
// interrupted set-up can be done again; afterwards it stands in while the database holds no
// "user.username" or "user.password".
struct Default_Login {
    std::string name;
    std::string password;
};

// Login facts that the command threads of one server run share. The server process makes one
// per start and hands it to both command threads.
struct Login_State {
    Login_State() = default;
    explicit Login_State(std::optional<Default_Login> login) : default_login(std::move(login)) {}

    // Fixed at start; read by the command threads under g_mutex.
    const std::optional<Default_Login> default_login;
};

namespace auth {

// Marker that begins every stored password hash (yescrypt).
inline constexpr std::string_view hash_marker = "$y$";

// Hashes `password` with a new random salt from the library. The result begins with
// `hash_marker` and holds salt and hash. Throws std::runtime_error when the library fails.
std::string hash_password(std::string_view password);

// True when `stored` is a hash made by `hash_password`, false for a plain password.
bool is_hashed(std::string_view stored);

// True when `given` matches `stored`: a hashed value is checked by hashing `given` with its
// salt, a plain value by direct comparison. Both comparisons take constant time in the content.
bool password_matches(std::string_view stored, std::string_view given);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// True while the first-run set-up of the administrator login is still to be done: "first_run" is
// "y" (a new database, until the set-up ends it) or missing, which the client also takes for "y"
// and answers with its set-up. Reads without storing a default. Call under g_mutex.
bool first_run_pending(zr_core_base& core);

// A login that "auth" accepts now.
struct Expected_Login {
    std::string name;
    std::string password;             // a hash made by hash_password, or a plain password
    bool password_from_core = false;  // false: the installation's default
};

// The logins that "auth" accepts now, at most two. While "first_run" is "y": the installation's
// default login, and the stored "user.username" with "user.password" when the database holds
// both (the set-up logs in with them before it ends the first run). Otherwise one login: each
// of the two from the core where the database holds it, else the installation's default. Empty
// when none is complete, so that no login succeeds. Call under g_mutex; stores nothing.
std::vector<Expected_Login> expected_logins(zr_core_base& core, const Login_State& state);

}  // namespace auth
