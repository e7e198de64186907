#pragma once

#include <string>

#include "client/proxy/change_failure.h"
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

/// What `add_game_by_path` came to.
struct add_game_outcome {
    add_game_result result = add_game_result::added;
    /// For server_error: why the request that failed did.
    change_failure cause = change_failure::not_stored;
    /// For server_error: the rule made for the program is still on the server, as its removal
    /// failed too.
    bool rule_left = false;
};

/// Makes the executable at `path` (placeholders expanded) a controlled program named `name`:
/// its own rule "Program rule" (never running out by itself, filed under locker group 0 and
/// linked to the main rule 16 with factor 1), then the program naming that rule. Stops at the
/// first refused request and then deletes the rule it made, so no orphan rule and no program
/// without enforcement is left behind (unless that deletion fails too).
add_game_outcome add_game_by_path(CoreClient& client, const std::string& path,
                                  const std::string& name, const game_dirs& dirs);

/// What adding the well-known Windows games came to, game by game.
struct windows_games_tally {
    int added = 0;    // now controlled programs
    int missing = 0;  // not on this machine
    int listed = 0;   // controlled already
    int refused = 0;  // the server refused a request, or the connection failed
};

/// Adds each of the seven well-known Windows games ("MS Hearts", "MS FreeCell", ...) that this
/// machine has and the list lacks, by `add_game_by_path`.
windows_games_tally add_windows_games(CoreClient& client, const game_dirs& dirs);

/// The message that ends the command (translated): how many games were added and how many the
/// server refused, or that there was none to add.
std::string windows_games_message(const windows_games_tally& tally);
