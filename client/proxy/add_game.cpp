#include "client/proxy/add_game.h"

#include <filesystem>
#include <system_error>

#include "client/proxy/core_client.h"
#include "common/protocol.h"

namespace {

constexpr int32_t ten_years_seconds = 315'360'000;

}  // namespace

add_game_result add_game_by_path(CoreClient& client, const std::string& path,
                                 const std::string& name, const game_dirs& dirs) {
    const std::optional<std::string> expanded = expand_game_path(path, dirs);
    if (!expanded) return add_game_result::file_missing;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*expanded, ec)) return add_game_result::file_missing;

    const program_map& all = client.get_all_progs();
    // Without the whole list a duplicate cannot be ruled out.
    if (client.program_count() < 0 ||
        static_cast<std::size_t>(client.program_count()) != all.size())
        return add_game_result::server_error;
    for (const auto& [id, record] : all) {
        // Only the first path counts: later ones are copies the server found elsewhere.
        const std::string first = record.paths.empty() ? std::string() : record.paths.front();
        if (same_game_file(first, *expanded)) return add_game_result::already_added;
    }

    rule own("", period_kind::day);
    own.name = "Program rule";
    own.limits[0] = ten_years_seconds;
    own.used[0] = 0;
    const int32_t rule_id = client.add_rule(own);
    if (rule_id == 0) return add_game_result::server_error;

    program record;
    record.name = name;
    record.add_path(*expanded);
    record.rule_id = rule_id;
    // The server works out the size and checksum of the file.
    if (!client.add_locker_to_group(0, rule_id) ||
        !client.add_subrule(rule_id, subrule_link{fixed_rule::main, 1}) ||
        client.add_prog(record) == 0) {
        client.del_rule(rule_id);
        return add_game_result::server_error;
    }
    return add_game_result::added;
}
