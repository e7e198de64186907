// All fifty commands against the real server program on a temporary installation with a new
// database: each request's status on a connection that is not logged in and on one that is,
// and that the whole request was consumed (a following "get progs count" is answered right).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/history.h"
#include "common/program.h"
#include "common/rule.h"
#include "common/time_interval.h"
#include "protocol_client.h"
#include "server/service/commands.h"
#include "server_fixture.h"

namespace {

const std::pair<std::string, std::string> kLogin{"admin", "table-pass"};

program sample_program() {
    program p;
    p.name = "Sample";
    p.paths = {"/nonexistent/pladorn-test/sample.exe"};
    p.rule_id = 16;
    return p;
}

rule sample_rule() {
    return rule("Sample rule");
}

program_group sample_program_group() {
    program_group g;
    g.name = "Games";
    g.programs = {16};
    return g;
}

locker_group root_locker_group() {
    locker_group g;
    for (int32_t id = 16; id <= 25; ++id) g.rules.insert(id);
    return g;
}

subrule_link link_to(int32_t id) {
    subrule_link link;
    link.rule_id = id;
    link.factor = 1;
    return link;
}

using Writer = std::function<void(protocol_client&)>;
using Reader = std::function<void(protocol_client&)>;

template <typename T>
Reader reads() {
    return [](protocol_client& c) { c.read<T>(); };
}

Reader reads_int(int32_t expected) {
    return [expected](protocol_client& c) { EXPECT_EQ(c.read<int32_t>(), expected); };
}

const Reader nothing = [](protocol_client&) {};

struct Row {
    std::string name;
    Writer args;
    int32_t logged_out;  // status without the login
    int32_t logged_in;   // status with the login, after the rows above it ran logged in
    Reader results;      // reads what follows status 0
    int32_t programs_after_login = 0;
};

template <typename... A>
Writer args(A... values) {
    return [=](protocol_client& c) { c.send_args(values...); };
}

std::vector<Row> rows() {
    using groups = std::vector<int32_t>;
    const auto dates = args(boost::gregorian::date(boost::gregorian::neg_infin),
                            boost::gregorian::date(boost::gregorian::pos_infin));
    user_map users{{0, user_entry("All users pseudo user")}};
    return {
        {"auth", args(kLogin.first, std::string("wrong")), 2, 2, nothing},
        {"logout", args(), 0, 0, nothing},
        {"add prog", args(sample_program()), 1, 0, reads_int(16), 1},
        {"del prog", args(int32_t(16)), 1, 0, nothing},
        {"get prog", args(int32_t(16)), 4, 4, reads<program>()},
        {"set prog", args(int32_t(16), sample_program()), 1, 4, nothing},
        {"get all progs", args(), 0, 0, reads<program_map>()},
        {"get progs count", args(), 0, 0, reads_int(0)},
        {"add rule", args(sample_rule()), 1, 0, reads_int(26)},
        {"del rule", args(int32_t(26)), 1, 0, nothing},
        {"get rule", args(int32_t(16)), 0, 0, reads<rule>()},
        {"set rule", args(int32_t(25), sample_rule()), 1, 0, nothing},
        {"set subrule", args(int32_t(16), int32_t(17), link_to(17)), 1, 0, nothing},
        {"add subrule", args(int32_t(16), link_to(18)), 1, 0, nothing},
        {"del subrule", args(int32_t(17), int32_t(19)), 1, 0, nothing},
        {"get all rules", args(), 0, 0, reads<rule_map>()},
        {"get rules count", args(), 0, 0, reads_int(10)},
        {"add programgroup", args(int32_t(0), sample_program_group()), 1, 0, reads_int(16)},
        {"get programgroup", args(int32_t(0)), 0, 0, reads<program_group>()},
        {"set programgroup", args(int32_t(16), sample_program_group()), 1, 0, nothing},
        {"move program to group", args(int32_t(0), int32_t(16), int32_t(16)), 1, 0, nothing},
        {"move programgroup to group", args(int32_t(0), int32_t(0), int32_t(16)), 1, 0, nothing},
        {"add program to group", args(int32_t(0), int32_t(16)), 1, 0, nothing},
        {"del program from group", args(int32_t(0), int32_t(16)), 1, 0, nothing},
        {"del programgroup", args(int32_t(16)), 1, 0, nothing},
        {"get all programgroups", args(), 0, 0, reads<program_group_map>()},
        {"get programgroups count", args(), 0, 0, reads_int(1)},
        {"get programgroups list", args(), 0, 0,
         [](protocol_client& c) { EXPECT_EQ(c.read<groups>(), groups{0}); }},
        {"add lockergroup", args(int32_t(0), locker_group()), 1, 0, reads_int(16)},
        {"del lockergroup", args(int32_t(16)), 1, 0, nothing},
        {"get lockergroup", args(int32_t(0)), 0, 0, reads<locker_group>()},
        {"set lockergroup", args(int32_t(0), root_locker_group()), 1, 0, nothing},
        {"move locker to group", args(int32_t(0), int32_t(0), int32_t(16)), 1, 0, nothing},
        {"move lockergroup to group", args(int32_t(0), int32_t(0), int32_t(16)), 1, 0, nothing},
        {"add locker to group", args(int32_t(0), int32_t(16)), 1, 0, nothing},
        {"del locker from group", args(int32_t(0), int32_t(16)), 1, 0, nothing},
        {"get all lockergroups", args(), 0, 0, reads<locker_group_map>()},
        {"get lockergroups count", args(), 0, 0, reads_int(1)},
        {"get lockergroups list", args(), 0, 0,
         [](protocol_client& c) { EXPECT_EQ(c.read<groups>(), groups{0}); }},
        {"get property", args(std::string("tips:is_show"), std::string("y")), 0, 0,
         [](protocol_client& c) { EXPECT_EQ(c.read<std::string>(), "y"); }},
        {"set property", args(std::string("first_run"), std::string("y")), 1, 0, nothing},
        {"where program", args(int32_t(16)), 4, 4, reads<std::set<int32_t>>()},
        {"where locker", args(int32_t(16)), 0, 0,
         [](protocol_client& c) { EXPECT_EQ(c.read<std::set<int32_t>>(), std::set<int32_t>{0}); }},
        {"get users", args(), 0, 0, reads<user_map>()},
        {"set users", args(users), 1, 0, nothing},
        {"get current user", args(), 0, 0, reads_int(0)},
        {"set current user", args(std::string("Nobody")), 1, 0, nothing},
        {"play", args(std::string("<None>")), 0, 0, nothing},
        {"get log", dates, 0, 0, reads<history>()},
        {"clear log", args(), 1, 0, nothing},
    };
}

TEST(ProtocolCommands, EveryCommandLoggedOutThenLoggedIn) {
    running_server server(kLogin);
    protocol_client client(server.port());
    const auto table = rows();

    std::vector<std::string> names;
    for (const auto& row : table) names.push_back(row.name);
    EXPECT_EQ(names, command_names()) << "the table covers every command once, in order";

    for (const auto& row : table) {
        SCOPED_TRACE("logged out: " + row.name);
        client.send(row.name);
        row.args(client);
        const int32_t status = client.status();
        EXPECT_EQ(status, row.logged_out);
        if (status == 0) row.results(client);
        EXPECT_EQ(client.progs_count(), 0);
    }

    ASSERT_TRUE(client.login(kLogin.first, kLogin.second));
    for (const auto& row : table) {
        SCOPED_TRACE("logged in: " + row.name);
        client.send(row.name);
        row.args(client);
        const int32_t status = client.status();
        EXPECT_EQ(status, row.logged_in);
        if (status == 0) row.results(client);
        EXPECT_EQ(client.progs_count(), row.programs_after_login);
        if (row.name == "logout") {
            EXPECT_EQ(client.call("clear log"), 1) << "logged out now";
            ASSERT_TRUE(client.login(kLogin.first, kLogin.second));
        }
    }
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
