/*
 * Keeps the users page's rows and hands out user ids that never repeat. Load lists a server table;
 * Reserve and Add push the next id up; Table rebuilds what to send; SaveUsers sends it only when
 * the rows differ from those last loaded or saved.
 */
#include "client/editors/users_model.h"

#include <algorithm>
#include <limits>

#include "client/proxy/core_client.h"
#include "client/proxy/translate.h"
#include "platform/ascii.h"

void UsersModel::Load(const user_map& table, int32_t current_user) {
    rows_.clear();
    // Ids <= 0 are the pseudo user and ids a broken table may hold; they never raise the next
    // id (a negative id read as unsigned would make the next id 0, the all-users user).
    int64_t highest = std::max<int64_t>(handed_out_, current_user);
    for (const auto& [id, entry] : table) {
        // Only id 0 is skipped; a negative id is listed, but it cannot raise highest, which starts
        // at 0 or above.
        if (id == 0) continue;
        rows_.push_back({id, entry.name()});
        highest = std::max<int64_t>(highest, id);
    }
    // Ids {0, 3, -5}, current user 2 and nothing handed out give highest 3 and next id 4.
    next_id_ = std::max<int64_t>(highest, 0) + 1;
    loaded_ = rows_;
}

void UsersModel::Reserve(const std::set<int32_t>& ids) {
    // The set is ordered, so rbegin is the largest id; 64 bits let INT32_MAX + 1 fit.
    if (!ids.empty()) next_id_ = std::max<int64_t>(next_id_, int64_t{*ids.rbegin()} + 1);
}

bool UsersModel::NameTaken(std::string_view name) const {
    const std::string wanted = platform::ascii_lower(name);
    if (platform::ascii_lower(all_users_name) == wanted) return true;
    return std::any_of(rows_.begin(), rows_.end(),
                       [&](const Row& row) { return platform::ascii_lower(row.name) == wanted; });
}

std::optional<int32_t> UsersModel::Add(std::string name) {
    if (next_id_ > std::numeric_limits<int32_t>::max() || NameTaken(name)) return std::nullopt;
    const auto id = static_cast<int32_t>(next_id_);
    rows_.push_back({id, std::move(name)});
    // Recorded so that a later Load still counts this id even if its row was removed.
    handed_out_ = next_id_;
    ++next_id_;
    return id;
}

bool UsersModel::Remove(size_t index) {
    if (index >= rows_.size()) return false;
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

user_map UsersModel::Table() const {
    user_map table;
    table.emplace(0, user_entry(all_users_name, 0));
    // insert_or_assign keeps user 0 under its fixed name, since no row has id 0.
    for (const Row& row : rows_) table.insert_or_assign(row.id, user_entry(row.name, 0));
    return table;
}

std::set<int32_t> history_user_ids(const history& runs) {
    std::set<int32_t> ids;
    for (const history_entry& run : runs.entries()) ids.insert(run.user_id);
    return ids;
}

std::optional<failed_change> SaveUsers(UsersModel& model, CoreClient& core) {
    if (!model.Changed()) return std::nullopt;
    if (core.set_users(model.Table())) {
        model.Saved();
        return std::nullopt;
    }
    return failed_for(failure_of_last_call(core),
                      translate("The server did not accept the list of users."));
}
