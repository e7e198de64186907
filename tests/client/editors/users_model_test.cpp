// The users page's id logic and list without the toolkit.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "client/editors/users_model.h"

namespace {

constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();

user_map table(std::initializer_list<std::pair<const int32_t, user_entry>> entries) {
    return user_map(entries);
}

const user_map ann_bob_eve = table({{0, user_entry("All users")},
                                    {1, user_entry("Ann")},
                                    {2, user_entry("Bob")},
                                    {5, user_entry("Eve")}});

TEST(UsersModel, ListsTheUsersAndGivesTheNextIdAboveTheLargest) {
    UsersModel m;
    m.Load(ann_bob_eve, 0);
    ASSERT_EQ(m.rows().size(), 3u);
    EXPECT_EQ(m.rows()[0], (UsersModel::Row{1, "Ann"}));
    EXPECT_EQ(m.rows()[2], (UsersModel::Row{5, "Eve"}));
    EXPECT_FALSE(m.Changed());
    EXPECT_EQ(m.Add("Zed"), 6);
    EXPECT_TRUE(m.Changed());
}

TEST(UsersModel, NextIdCountsTheCurrentUserAndTheHistory) {
    struct Case {
        int32_t current;
        std::set<int32_t> history;
        int64_t next;
    };
    const Case cases[] = {
        {0, {}, 6},
        {9, {}, 10},
        {0, {0, 3, 7}, 8},  // a removed user's runs keep the id taken
        {-4, {-9}, 6},      // ids <= 0 never count
        {0, {int32_max}, int64_t{int32_max} + 1},
    };
    for (const Case& c : cases) {
        UsersModel m;
        m.Load(ann_bob_eve, c.current);
        m.Reserve(c.history);
        EXPECT_EQ(m.next_id(), c.next) << c.current;
    }
}

TEST(UsersModel, AddRemoveAddNeverReusesAnId) {
    UsersModel m;
    m.Load(ann_bob_eve, 0);
    EXPECT_EQ(m.Add("New"), 6);
    EXPECT_TRUE(m.Remove(3));
    EXPECT_FALSE(m.Changed());
    EXPECT_EQ(m.Add("New"), 7);
    // Nor after the list is loaded again without the saved user (the dialog was closed).
    m.Load(ann_bob_eve, 0);
    EXPECT_EQ(m.Add("Again"), 8);
    EXPECT_FALSE(m.Remove(9));
}

TEST(UsersModel, NegativeAndLargestIdsAreSafe) {
    // A table holding -1 must not make the next id 0 (the all-users user).
    UsersModel m;
    m.Load(table({{-1, user_entry("Odd")}, {0, user_entry("x")}}), 0);
    ASSERT_EQ(m.rows().size(), 1u);
    EXPECT_EQ(m.Add("First"), 1);
    EXPECT_EQ(m.Table().at(-1).name(), "Odd");

    // With INT32_MAX taken no id is left: adding is refused and changes nothing.
    UsersModel full;
    full.Load(table({{int32_max, user_entry("Last")}}), 0);
    EXPECT_EQ(full.Add("One more"), std::nullopt);
    EXPECT_EQ(full.rows().size(), 1u);
    EXPECT_FALSE(full.Changed());

    UsersModel edge;
    edge.Load(table({{int32_max - 1, user_entry("Nearly")}}), 0);
    EXPECT_EQ(edge.Add("Last"), int32_max);
    EXPECT_EQ(edge.Add("Over"), std::nullopt);
}

TEST(UsersModel, TableSendsAllUsersForUserZeroAndKeepsNameBytes) {
    const std::string latin1 = "J\xF6rg";  // not UTF-8: must go back unchanged
    UsersModel m;
    m.Load(
        table(
            {{0, user_entry("Everybody", 3)}, {1, user_entry(latin1, 7)}, {2, user_entry("Bob")}}),
        0);
    EXPECT_TRUE(m.Remove(1));
    m.Add("");
    const user_map sent = m.Table();
    EXPECT_EQ(sent,
              table({{0, user_entry("All users")}, {1, user_entry(latin1)}, {3, user_entry("")}}));
}

// Two users whose names the server cannot tell apart would both answer to one login.
TEST(UsersModel, ANameIsTakenWhenTheServerWouldMatchItToAListedUser) {
    UsersModel m;
    m.Load(table({{0, user_entry("All users pseudo user")},
                  {1, user_entry("Ann")},
                  {2, user_entry("J\xC3\xB6rg")}}),
           0);
    ASSERT_EQ(m.Add("Kim"), 3);
    const struct {
        const char* name;
        bool taken;
    } cases[] = {
        {"Ann", true},         {"aNN", true},          {"KIM", true},
        {"all users", true},   {"Ann ", false},        {"Anna", false},
        {"J\xC3\xB6RG", true}, {"J\xC3\x96rg", false},  // only ASCII letters fold
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(m.NameTaken(c.name), c.taken) << c.name;
    EXPECT_EQ(m.Add("ann"), std::nullopt);
    EXPECT_EQ(m.rows().size(), 3u);
    EXPECT_EQ(m.next_id(), 4);
    // A removed user's name is free again.
    EXPECT_TRUE(m.Remove(0));
    EXPECT_EQ(m.Add("ann"), 4);
}

TEST(UsersModel, HistoryUserIds) {
    using boost::posix_time::time_from_string;
    history h;
    const auto t = time_from_string("2026-12-14 10:00:00");
    h.add("a", t, t, 4);
    h.add("b", t, t, 0);
    h.add("a", t, t, 4);
    EXPECT_EQ(history_user_ids(h), (std::set<int32_t>{0, 4}));
}

}  // namespace
