#pragma once

#include <optional>
#include <string>

class CoreClient;

// The first-run set-up of the administrator login, without the toolkit: the checks of what was
// typed and the requests, in their order. Texts are the bytes of the wire (UTF-8 from the
// fields).
//
// The installation prints a default login when it is installed (root can read it again in
// Data/default-login). The set-up logs in with it before it stores the new login, so that only
// someone who knows it chooses the administrator's password: the client starts in every
// desktop session, and the first user to log in after an installation may be a child.
class FirstRunSetup {
  public:
    struct Entry {
        std::string installation_login;     // the installation's default login name
        std::string installation_password;  // the password the installation printed
        std::string login;                  // the new administrator login name
        std::string password;               // the new password
        std::string confirmation;           // the new password typed again
    };

    enum class Outcome {
        done,            // the new login is stored and this connection is logged in with it
        mismatch,        // the two new passwords differ: nothing was sent
        empty_login,     // no new login name: nothing was sent
        empty_password,  // no new password: nothing was sent
        wrong_installation_login,  // the installation's login did not work: nothing was stored
        not_genuine,  // the proxy's credential check refused the peer: nothing was sent
        failed,       // the server did not store the new login, or it did not work afterwards
    };

    explicit FirstRunSetup(CoreClient& core) : core_(core) {}

    /// Checks what was typed (first that the new passwords match, then the empty login name,
    /// then the empty password) and, when it passes, logs in with the installation's login,
    /// stores "user.username" and then "user.password" on that logged-in connection, and logs
    /// in with the new pair. An empty installation password is not tried: the installation's
    /// password is never empty.
    ///
    /// An installation without a default login lets a connection that is not logged in set the
    /// two keys once while the database is new. So when the installation's login does not work,
    /// the set-up stores the new login that way; the server refuses it wherever the
    /// installation has a default login, and then the one given was wrong and nothing is stored.
    Outcome Run(const Entry& entry);

  private:
    CoreClient& core_;
};

/// Where the installation that the registry file names keeps its default login
/// (D/Data/default-login); nothing when the registry does not name an installation.
/// `registry_file` defaults to the system's.
std::optional<std::string> default_login_path(const std::string& registry_file = {});
