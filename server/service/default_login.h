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
