/*
 * Provides the helpers behind the games list: a program's display name taken from its path, and
 * the refusal of the pladorn programs and of files that cannot run. Also holds the row model that
 * is filled from the proxy's program map and remembers the selected row. The save and remove calls
 * turn a failed proxy call into a failed_change whose cause comes from cause_of_program_change.
 */
#include "client/editors/games_model.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "client/proxy/core_client.h"
#include "client/proxy/translate.h"

namespace {

// Lowers ASCII letters only, so the result does not depend on the locale; other bytes pass
// unchanged.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The whole base name must match, ignoring case: "PDServer" matches, but "pdserver2" does not.
bool is_own_name(const std::string& base) {
    static constexpr std::array<std::string_view, 3> own = {"pladorn", "pdserver",
                                                            "pdserver-kestrin"};
    std::string lower(base);
    for (char& c : lower) c = ascii_lower(c);
    for (std::string_view name : own)
        if (lower == name) return true;
    return false;
}

}  // namespace

// Both slash kinds end a folder, and only the last extension is cut: "/opt/x/game.tar.gz" gives
// "game.tar" and ".hidden" stays ".hidden". A path that ends in a slash gives "".
std::string game_base_name(std::string_view path) {
    const size_t slash = path.find_last_of("/\\");
    std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = file.rfind('.');
    // A leading dot starts a hidden file's name, not an extension.
    if (dot != std::string_view::npos && dot != 0) file = file.substr(0, dot);
    return std::string(file);
}

bool is_own_program(std::string_view path) {
    if (is_own_name(game_base_name(path))) return true;
    // A link named like a game must not smuggle the server or the client in.
    std::error_code ec;
    // canonical fails for a file that does not exist, and then only the name check above applies.
    const std::filesystem::path target = std::filesystem::canonical(std::string(path), ec);
    return !ec && is_own_name(game_base_name(target.string()));
}

chosen_file_check check_chosen_file(const std::string& path) {
    if (is_own_program(path)) return chosen_file_check::own_program;
    struct stat st {};
    // stat follows links, so a link to a regular file with any execute bit passes. Any of the
    // owner, group or other bits is enough, whoever the current user is.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return chosen_file_check::not_executable;
    return chosen_file_check::ok;
}

void games_list::fill(const program_map& programs) {
    rows_.clear();
    rows_.reserve(programs.size());
    for (const auto& [id, record] : programs)
        rows_.push_back({id, record.name, record.paths.empty() ? std::string() : record.paths[0]});
}

std::optional<int32_t> games_list::selected_id() const {
    // A negative index, or one past the rebuilt rows, means no selection.
    if (selected_ < 0 || static_cast<size_t>(selected_) >= rows_.size()) return std::nullopt;
    return rows_[selected_].id;
}

program edited_program(const program& cached, const std::string& name, const std::string& path) {
    program copy = cached;
    copy.name = name;
    // The record ends up with exactly one path, even when that path is empty.
    copy.paths.assign(1, path);
    return copy;
}

namespace {

// The cause of a failed change of program `id`: a refusal 4 asks whether the program is gone.
change_failure cause_of_program_change(CoreClient& core, int32_t id) {
    const change_failure cause = failure_of_last_call(core);
    // Any cause other than not_stored stands as reported.
    if (cause != change_failure::not_stored) return cause;
    const std::optional<bool> there = core.prog_on_server(id);
    // If the follow-up question fails as well, its own failure is reported instead.
    if (!there) return failure_of_last_call(core);
    return *there ? change_failure::not_stored : change_failure::not_found;
}

}  // namespace

std::string addition_failure_message(const add_game_outcome& outcome) {
    // The note about the rule left on the server is added only when the outcome says a rule
    // remains.
    const std::string kept =
        outcome.rule_left ? translate("The rule made for the program is still on the server.")
                          : std::string();
    return failure_message(outcome.cause, translate("The server did not add this program."), kept);
}

std::optional<failed_change> save_game(CoreClient& core, int32_t id, const program& record) {
    if (core.set_prog(id, record)) return std::nullopt;
    return failed_for(cause_of_program_change(core, id),
                      translate("The server did not save this program."));
}

std::optional<failed_change> remove_game(CoreClient& core, int32_t id) {
    if (core.del_prog(id)) return std::nullopt;
    return failed_for(cause_of_program_change(core, id),
                      translate("The server did not remove this program."));
}
