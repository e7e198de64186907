#pragma once

#include <optional>
#include <string>

class CoreClient;

// The first-run set-up of the administrator login, without the toolkit: the checks of what was
// typed and the requests, in their order. Texts are the bytes of the wire (UTF-8 from the
// fields).
//
// Every installation has a default login in Data/default-login: an install onto the machine
// makes and prints it, else the server makes it at its first start. The set-up logs in with it
// before it stores the new login, so that only someone who knows it chooses the administrator's
// password: the client starts in every desktop session, and the first user to log in after an
// installation may be a child. The server accepts that login for as long as "first_run" is
// "y", so a set-up that was cut short anywhere is done again the same way.
class FirstRunSetup {
  public:
    struct Entry {
        std::string installation_login;     // the installation's default login name
        std::string installation_password;  // its password, from Data/default-login
        std::string login;                  // the new administrator login name
        std::string password;               // the new password
        std::string confirmation;           // the new password typed again
    };

    enum class Outcome {
        // The new login is stored, this connection is logged in with it, and the first run is
        // over.
        done,
        mismatch,                  // the two new passwords differ: nothing was sent
        empty_login,               // no new login name: nothing was sent
        empty_password,            // no new password: nothing was sent
        wrong_installation_login,  // the installation's login did not work: nothing was stored
        not_genuine,  // the proxy's credential check refused the peer: nothing was sent
        // The connection was lost, or after the installation's login a request failed: the
        // first run is not marked done, and the set-up can be done again.
        failed,
        // As `failed`, the failed request answered "not stored" (status 4): the server could not
        // save that step and undid it.
        not_stored,
    };

    explicit FirstRunSetup(CoreClient& core) : core_(core) {}

    /// Checks what was typed (first that the new passwords match, then the empty login name,
    /// then the empty password) and, when it passes, logs in with the installation's login,
    /// stores "user.username" and then "user.password" on that logged-in connection, logs in
    /// with the new pair and, last, sets "first_run" to "n". A refused installation login sends
    /// nothing more.
    Outcome Run(const Entry& entry);

  private:
    CoreClient& core_;
};

/// Where the installation that the registry file names keeps its default login
/// (D/Data/default-login); nothing when the registry does not name an installation.
/// `registry_file` defaults to the system's.
std::optional<std::string> default_login_path(const std::string& registry_file = {});
