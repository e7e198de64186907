/*
 * Adds an executable as a controlled program by a fixed request sequence: expand the path, confirm
 * that the file exists and is not listed yet, create its own rule, file that rule and link it,
 * then create the program. A failure after the rule exists deletes the rule again.
 * add_windows_games runs this over a fixed list of placeholder paths and counts each outcome, and
 * windows_games_message turns the counts into the closing text.
 */
#include "client/proxy/add_game.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "client/proxy/core_client.h"
#include "client/proxy/translate.h"
#include "common/protocol.h"

namespace {

// 3650 days of 86400 seconds each.
constexpr int32_t ten_years_seconds = 315'360'000;

// The well-known Windows games: (path, name).
constexpr std::pair<const char*, const char*> windows_games[] = {
    {"%SystemRoot%\\system32\\mshearts.exe", "MS Hearts"},
    {"%SystemRoot%\\system32\\freecell.exe", "MS FreeCell"},
    {"%SystemRoot%\\system32\\winmine.exe", "MS MineSweeper"},
    {"%SystemRoot%\\system32\\spider.exe", "MS Spider"},
    {"%SystemRoot%\\system32\\sol.exe", "MS Solitare"},
    {"%ProgFiles%\\Windows NT\\Pinball\\PINBALL.EXE", "MS Pinball"},
    {"%ProgFiles%\\MSN Gaming Zone\\Windows\\zClientm.exe", "MS Internet game"},
};

}  // namespace

add_game_outcome add_game_by_path(CoreClient& client, const std::string& path,
                                  const std::string& name, const game_dirs& dirs) {
    // Reads the status of the last call, so it must be invoked right after the request that
    // failed.
    const auto failed = [&client] {
        return add_game_outcome{add_game_result::server_error, failure_of_last_call(client)};
    };
    const std::optional<std::string> expanded = expand_game_path(path, dirs);
    if (!expanded) return {add_game_result::file_missing};
    std::error_code ec;
    // The error_code overload does not throw; an unreadable path counts as missing.
    if (!std::filesystem::is_regular_file(*expanded, ec)) return {add_game_result::file_missing};

    const program_map& all = client.get_all_progs();
    // Without the whole list a duplicate cannot be ruled out.
    if (client.program_count() < 0 ||
        static_cast<std::size_t>(client.program_count()) != all.size())
        return failed();
    for (const auto& [id, record] : all) {
        // Only the first path counts: later ones are copies the server found elsewhere.
        const std::string first = record.paths.empty() ? std::string() : record.paths.front();
        if (same_game_file(first, *expanded)) return {add_game_result::already_added};
    }

    rule own("", period_kind::day);
    own.name = "Program rule";
    own.limits[0] = ten_years_seconds;
    own.used[0] = 0;
    const int32_t rule_id = client.add_rule(own);
    // Rule id 0 means the server refused it; nothing has been created yet, so there is nothing to
    // delete.
    if (rule_id == 0) return failed();

    program record;
    record.name = name;
    record.add_path(*expanded);
    record.rule_id = rule_id;
    // The server works out the size and checksum of the file.
    if (!client.add_locker_to_group(0, rule_id) ||
        !client.add_subrule(rule_id, subrule_link{fixed_rule::main, 1}) ||
        client.add_prog(record) == 0) {
        // The cause is taken before del_rule, so it names the request that failed and not the
        // deletion.
        add_game_outcome outcome = failed();
        outcome.rule_left = !client.del_rule(rule_id);
        return outcome;
    }
    return {add_game_result::added};
}

windows_games_tally add_windows_games(CoreClient& client, const game_dirs& dirs) {
    windows_games_tally tally;
    for (const auto& [path, name] : windows_games) {
        switch (add_game_by_path(client, path, name, dirs).result) {
            case add_game_result::added:
                ++tally.added;
                break;
            case add_game_result::file_missing:
                ++tally.missing;
                break;
            case add_game_result::already_added:
                ++tally.listed;
                break;
            case add_game_result::server_error:
                ++tally.refused;
                break;
        }
    }
    return tally;
}

std::string windows_games_message(const windows_games_tally& tally) {
    // Refusals are reported even when no game was added; "none found" is shown only when nothing
    // was added and nothing was refused.
    if (tally.refused > 0) {
        // TRANSLATORS: %1% is the number of games added, %2% the number the server refused.
        return translate_format("Windows games added: %1%\nRefused by the server: %2%", tally.added,
                                tally.refused);
    }
    if (tally.added == 0) return translate("No Windows games were found to add");
    // TRANSLATORS: %1% is the number of games added.
    return translate_format("Windows games added: %1%", tally.added);
}
