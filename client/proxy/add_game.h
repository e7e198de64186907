#pragma once

#include <string>

#include "client/proxy/game_paths.h"

class CoreClient;

// Making an executable a controlled program: its own rule first, then the program record.

/// What `add_game_by_path` did.
enum class add_game_result {
    added,          // the program and its own rule are on the server
    file_missing,   // no regular file at the expanded path; nothing was sent
    already_added,  // a program's first path names the same file; nothing was added
    server_error,   // the server refused a request or the connection failed; nothing is left
};

/// Makes the executable at `path` (placeholders expanded) a controlled program named `name`:
/// its own rule "Program rule" (never running out by itself, filed under locker group 0 and
/// linked to the main rule 16 with factor 1), then the program naming that rule. Stops at the
/// first refused request and then deletes the rule it made, so no orphan rule and no program
/// without enforcement is left behind.
add_game_result add_game_by_path(CoreClient& client, const std::string& path,
                                 const std::string& name, const game_dirs& dirs);
