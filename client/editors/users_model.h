#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/proxy/change_failure.h"
#include "common/history.h"
#include "common/program.h"

class CoreClient;

// The users page's list without the toolkit: the users as the server holds them (user 0, the
// all-users pseudo user, is never listed), the users added and removed since the last load, and
// the id that the next added user receives.
//
// User ids are handed out here, not by the server. An id must never be handed out twice: the
// history keeps the runs of removed users under their ids, so a new user given such an id would
// inherit another person's runs. The next id therefore stays above every id the server still
// knows (the table, the current user and the history's runs) and every id handed out by this
// model before, in 64 bits, so that the last id INT32_MAX cannot wrap to a negative or to 0.
class UsersModel {
  public:
    struct Row {
        int32_t id;
        // The name's bytes exactly as the server holds them (new users: UTF-8), so that an
        // unchanged entry goes back byte for byte even when it is not valid UTF-8.
        std::string name;
        bool operator==(const Row&) const = default;
    };

    /// The name always sent for user 0.
    static constexpr const char* all_users_name = "All users";

    /// Lists the table's users in ascending id order, user 0 left out, and works out the next id
    /// from the listed ids and `current_user` (ids <= 0 do not count).
    void Load(const user_map& table, int32_t current_user);
    /// Raises the next id above other ids in use, such as those of the history's runs (ids <= 0
    /// do not count).
    void Reserve(const std::set<int32_t>& ids);

    const std::vector<Row>& rows() const { return rows_; }
    /// The id the next added user receives; above INT32_MAX when no id is left.
    int64_t next_id() const { return next_id_; }

    /// True when a listed user, or user 0 as sent ("All users"), has the name as the server
    /// compares the current user's name with the table: the ASCII letters without regard to
    /// case, every other byte exactly. Two such users would both answer to one login.
    bool NameTaken(std::string_view name) const;
    /// Appends a user with the next id and returns the id; nothing (and no change) when the
    /// name is taken or every id up to INT32_MAX has been used.
    std::optional<int32_t> Add(std::string name);
    /// Removes the row at `index`; false when there is no such row. The next id stays.
    bool Remove(size_t index);

    /// True when the rows differ from those of the last load or save.
    bool Changed() const { return rows_ != loaded_; }
    /// The server took the table: the rows as they stand are what it holds.
    void Saved() { loaded_ = rows_; }
    /// The table to send: user 0 as "All users" and every row, each with the value 0.
    user_map Table() const;

  private:
    std::vector<Row> rows_;
    std::vector<Row> loaded_;
    int64_t next_id_ = 1;
    // The largest id handed out by Add during this model's life (0: none yet).
    int64_t handed_out_ = 0;
};

/// The user ids of the runs in a history.
std::set<int32_t> history_user_ids(const history& runs);

/// Sends the model's table when it changed; nothing when the server took it (the model then
/// counts it as saved), else why not and the message.
std::optional<failed_change> SaveUsers(UsersModel& model, CoreClient& core);
