#pragma once

#include <cstdint>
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
    // How many times the first run has ended during this server run; guarded by g_mutex. A login
    // made with the installation's default login during the first run holds only while this
    // count is what it was then.
    std::uint64_t first_run_ends = 0;
};

// The administrator login of one connection. It belongs to the connection's command thread,
// starts logged out with every new connection, and is used by the execute steps under g_mutex.
struct Connection_Login {
    bool authenticated = false;
    // Set while the login is the installation's default one, made during the first run: the
    // value of Login_State::first_run_ends at that moment.
    std::optional<std::uint64_t> first_run_login;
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

// Whether the database holds both halves of the administrator's own login, "user.username" and
// "user.password", without which the first run may not end. Call under g_mutex.
bool own_login_stored(zr_core_base& core);

// A login that "auth" accepts now.
struct Expected_Login {
    std::string name;
    std::string password;             // a hash made by hash_password, or a plain password
    bool password_from_core = false;  // false: the installation's default
    // The installation's default login during the first run: it ends with the first run.
    bool ends_with_first_run = false;

    bool operator==(const Expected_Login&) const = default;
};

// The logins that "auth" accepts now, at most two, in the order they are tried. While the first
// run is pending: the stored "user.username" with "user.password" when the database holds both
// (the set-up logs in with them before it ends the first run), then the installation's default
// login. Otherwise one login: each of the two from the core where the database holds it, else
// the installation's default. Empty when none is complete, so that no login succeeds. Call under
// g_mutex; stores nothing.
std::vector<Expected_Login> expected_logins(zr_core_base& core, const Login_State& state);

// Records a successful "auth" of the connection with `login`. Call under g_mutex.
void log_in(Connection_Login& connection, const Expected_Login& login, const Login_State& state);

// Records that the first run has just ended: every login made with the installation's default
// login during it ends at that connection's next request. Call under g_mutex.
void first_run_ended(Login_State& state);

// Logs the connection out when its login was the installation's default one and the first run
// has ended since, so that such a login does not outlive the first run. The client's set-up is
// not affected: its connection logs in again with the new pair before it ends the first run.
// Called under g_mutex before every request is executed.
void end_outlived_login(Connection_Login& connection, const Login_State& state);

}  // namespace auth
