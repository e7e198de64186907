#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/program.h"

// The games page's logic without the toolkit: which files may become games, the rows of the
// games list and the record that a Save sends.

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
