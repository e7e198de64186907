#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/proxy/add_game.h"
#include "client/proxy/change_failure.h"
#include "common/program.h"

class CoreClient;

// The games page's logic without the toolkit: which files may become games, the rows of the
// games list, the record that a Save sends, and what the user is told when the server does not
// make a change.

/// The file name of a path without its folder and without the extension after its last dot
/// ("C:\Games\PDSERVER.EXE" and "/usr/bin/pdserver.exe" both give the name before ".EXE"/".exe").
/// Both '/' and '\' end a folder, so a Windows path typed on Linux is read the same way.
std::string game_base_name(std::string_view path);

/// True when the path names one of this system's own programs: its base name, or the base name
/// of the file a link at the path leads to, equals "pladorn", "pdserver" or "pdserver-kestrin"
/// without regard to the case of A to Z. Such a program must never be controlled, or the server
/// would end itself or the client.
bool is_own_program(std::string_view path);

/// What a path chosen in the file dialog may be used for.
enum class chosen_file_check {
    ok,              // a regular file that somebody may execute, not one of ours
    own_program,     // refused: see is_own_program
    not_executable,  // refused: missing, not a regular file, or without any execute permission
};

/// Checks a path chosen with "Add" or "Browse...": the own-program test first, then the file.
chosen_file_check check_chosen_file(const std::string& path);

/// One row of the games list.
struct game_row {
    int32_t id = 0;
    std::string name;  // bytes as the server holds them
    std::string path;  // the first path, or empty for a program without paths
};

/// The rows of the games list and the row the page edits. Rows come in ascending program id;
/// the selected row may name a row that does not exist (after a refused addition).
class games_list {
  public:
    /// Rebuilds the rows from the client's program map; the selection is left as it was.
    void fill(const program_map& programs);
    const std::vector<game_row>& rows() const { return rows_; }
    void select(int32_t row) { selected_ = row; }
    int32_t selected_row() const { return selected_; }
    /// The program id of the selected row, or nothing when that row does not exist.
    std::optional<int32_t> selected_id() const;

  private:
    std::vector<game_row> rows_;
    int32_t selected_ = 0;
};

/// The record a Save sends: the cached record with the edited name, and the edited path as its
/// one and only path; size, checksum and rule stay those of the cached record.
program edited_program(const program& cached, const std::string& name, const std::string& path);

/// The message of an addition that the server did not make (`outcome.result` server_error),
/// translated.
std::string addition_failure_message(const add_game_outcome& outcome);

/// Sends `record` as program `id`; nothing when the server stored it, else why not and the
/// message. A refusal 4 is told apart by asking whether the server still has the program.
std::optional<failed_change> save_game(CoreClient& core, int32_t id, const program& record);

/// Removes program `id` (with its own rule, as CoreClient::del_prog does); nothing when it went,
/// else why not and the message.
std::optional<failed_change> remove_game(CoreClient& core, int32_t id);
