#pragma once

#include <optional>
#include <string>

#include "server/service/auth.h"

class server_log;

// Reads the installation's default administrator login from `path` (D/Data/default-login): two
// lines, the login name and then the password; a trailing CR on either line is dropped. The
// file is opened without following a symbolic link and must be a regular file of at most 4 KiB.
//
// Returns nothing when the file does not exist (no default: no login succeeds until one is
// set). A file that cannot be read or is malformed also gives nothing, with a line in `log`
// saying why. When group or others may read the file, `log` receives a warning. The password is
// never written to the log.
std::optional<Default_Login> read_default_login(const std::string& path, server_log& log);

// What `make_default_login` did.
enum class Default_Login_Made {
    made,    // the file was written
    kept,    // a file or link of that name appeared meanwhile; it is left as it is
    failed,  // nothing was written; `log` says why
};

// Writes a new default login to `path`: `name` and a new random password of 24 characters
// (18 random bytes in base64, with 'x' for '/' and 'y' for '+', as the installation script
// makes it), two lines, readable by the owner only. The file is written whole to "<path>.new",
// synced, and linked into place only where no file of that name exists; on a filesystem without
// hard links it is renamed into place the same way, and where that is refused too it is created
// under `path` directly, exclusively. Either way the folder is synced after. An existing file is
// never replaced. Logs where it made the file, never the password, and a warning when the folder
// could not be synced (the file is made all the same, but a crash may take it away). A failure
// is logged with what is in the way (the folder is not writable or missing, or a named path
// occupies the place) and how to clear it, or to run the installation's bin/pladorn-make-login,
// before the server is restarted.
Default_Login_Made make_default_login(const std::string& path, const std::string& name,
                                      server_log& log);

// What the administrator does when the default login at `path` exists and cannot be used (read
// refused it), for the log: remove it, so that the restarted server makes a new one.
std::string default_login_remedy(const std::string& path);
