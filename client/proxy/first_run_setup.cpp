#include "client/proxy/first_run_setup.h"

#include "client/proxy/core_client.h"
#include "common/protocol.h"
#include "platform/registry.h"

namespace {

const char* const username_key = "user.username";
const char* const password_key = "user.password";
const char* const first_run_key = "first_run";

}  // namespace

FirstRunSetup::Outcome FirstRunSetup::Run(const Entry& entry) {
    if (entry.password != entry.confirmation) return Outcome::mismatch;
    if (entry.login.empty()) return Outcome::empty_login;
    // An empty password would let anyone in who tries the login name alone.
    if (entry.password.empty()) return Outcome::empty_password;

    if (!core_.auth(entry.installation_login, entry.installation_password)) {
        if (core_.credentials_refused()) return Outcome::not_genuine;
        return core_.last_status() == status::wrong_login ? Outcome::wrong_installation_login
                                                          : Outcome::failed;
    }
    // The first run ends with the last request, only once the new login has worked: cut short
    // before, the installation's login still works and the set-up is done again.
    if (!core_.set_property(username_key, entry.login) ||
        !core_.set_property(password_key, entry.password) ||
        !core_.auth(entry.login, entry.password) || !core_.set_property(first_run_key, "n")) {
        const bool not_stored = core_.last_status() == status::not_found;
        core_.logout();
        return not_stored ? Outcome::not_stored : Outcome::failed;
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
