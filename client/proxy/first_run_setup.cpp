#include "client/proxy/first_run_setup.h"

#include "client/proxy/core_client.h"
#include "common/protocol.h"
#include "platform/registry.h"

namespace {

const char* const username_key = "user.username";
const char* const password_key = "user.password";

}  // namespace

FirstRunSetup::Outcome FirstRunSetup::Run(const Entry& entry) {
    if (entry.password != entry.confirmation) return Outcome::mismatch;
    if (entry.login.empty()) return Outcome::empty_login;
    // An empty password would let anyone in who tries the login name alone.
    if (entry.password.empty()) return Outcome::empty_password;

    const bool logged_in = !entry.installation_password.empty() &&
                           core_.auth(entry.installation_login, entry.installation_password);
    if (!logged_in) {
        if (core_.credentials_refused()) return Outcome::not_genuine;
        if (core_.connection_lost()) return Outcome::failed;
        // Without the login only an installation that has no default login takes the new one.
        if (!core_.set_property(username_key, entry.login)) {
            if (core_.credentials_refused()) return Outcome::not_genuine;
            return core_.last_status() == status::not_logged_in ? Outcome::wrong_installation_login
                                                                : Outcome::failed;
        }
    } else if (!core_.set_property(username_key, entry.login)) {
        core_.logout();
        return Outcome::failed;
    }
    if (!core_.set_property(password_key, entry.password) ||
        !core_.auth(entry.login, entry.password)) {
        core_.logout();
        return Outcome::failed;
    }
    return Outcome::done;
}

std::optional<std::string> default_login_path(const std::string& registry_file) {
    const std::string file =
        registry_file.empty() ? platform::Registry::default_path() : registry_file;
    const std::optional<std::string> dir =
        platform::reg_read_string(platform::RegRoot::local_machine, "Software\\Pladorn", "", file);
    if (!dir || dir->empty()) return std::nullopt;
    return *dir + "/Data/default-login";
}
