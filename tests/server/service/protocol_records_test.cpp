// What the record and group commands answer, against two command threads on a fresh core in
// this process: lookups that fail, the subrule statuses, the "where" questions, new ids, and
// the file identity that "add prog" works out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "common/program.h"
#include "common/rule.h"
#include "common/time_interval.h"
#include "protocol_client.h"
#include "server/core/log.h"

namespace {

// Both sides of the login: the in-process server is built with it, and SetUp logs the client in
// with it, so every test body starts with an administrator session.
const Default_Login kLogin{"admin", "records-pass"};

class RecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_log.capture();
        // An ASSERT that fails in SetUp stops the fixture, and gtest then skips the test body, so
        // no test runs on a connection that is not logged in.
        ASSERT_TRUE(client.login(kLogin.name, kLogin.password));
    }
    void TearDown() override { g_log.close(); }

    // Sends a program named P with the single given path and returns the id the server answers
    // with, which is read right after the status.
    int32_t add_program(const std::string& path) {
        program p;
        p.name = "P";
        p.paths = {path};
        EXPECT_EQ(client.call("add prog", p), 0);
        return client.read<int32_t>();
    }

    // Must stay declared before client: members are built in declaration order, and the client's
    // constructor reads this server's port.
    local_server server{kLogin};
    protocol_client client{server.port()};
};

// The factor is fixed at 2 so that the subrule test's final check can tell whether set subrule
// stored the link it was sent.
subrule_link link_to(int32_t id) {
    subrule_link link;
    link.rule_id = id;
    link.factor = 2;
    return link;
}

// Which paths the administrator gave, and where the games' files are sampled, are kept under
// properties of the server's own, which no request sets or reads, logged in or not.
TEST_F(RecordsTest, TheServersOwnPropertiesAreRefusedToEveryRequest) {
    protocol_client guest{server.port()};
    for (const std::string key : {"server.given paths", "server.sampled blocks"}) {
        SCOPED_TRACE(key);
        for (protocol_client* c : {&guest, &client}) {
            // Status 4 for both requests, the same status the other tests get for a missing rule
            // or group.
            EXPECT_EQ(c->call("set property", key, std::string("forged")), 4);
            EXPECT_EQ(c->call("get property", key, std::string("forged")), 4);
        }
        // Read straight from the core: the refused requests must not have left the key in the
        // property map either.
        EXPECT_EQ(
            server.with_core([&](zr_core_base& core) { return core.properties().count(key); }), 0u);
    }
}

TEST_F(RecordsTest, SubruleStatusesForMissingRulesAndLinks) {
    // Rule 16 links 17 and 18 in a new database; rule 99 does not exist.
    struct Case {
        const char* what;
        std::function<void(protocol_client&)> send;
        int32_t status;
    };
    // The cases run in order on the same rule, so each sees what the earlier ones left: deleting
    // link 18 succeeds once and then answers 4, because the link is gone.
    const Case cases[] = {
        {"set subrule, no rule", [](auto& c) { c.send("set subrule", 99, 17, link_to(17)); }, 1},
        {"set subrule, no link", [](auto& c) { c.send("set subrule", 16, 20, link_to(20)); }, 1},
        {"add subrule, no rule", [](auto& c) { c.send("add subrule", 99, link_to(17)); }, 4},
        {"del subrule, no rule", [](auto& c) { c.send("del subrule", 99, 17); }, 4},
        {"del subrule, no link", [](auto& c) { c.send("del subrule", 16, 20); }, 4},
        {"set subrule", [](auto& c) { c.send("set subrule", 16, 17, link_to(17)); }, 0},
        {"del subrule", [](auto& c) { c.send("del subrule", 16, 18); }, 0},
        {"del subrule again", [](auto& c) { c.send("del subrule", 16, 18); }, 4},
    };
    for (const auto& c : cases) {
        c.send(client);
        EXPECT_EQ(client.status(), c.status) << c.what;
    }
    // Traced through the cases: 16 began with links to 17 and 18, set subrule gave 17 the factor
    // 2, del removed 18, and the refused cases changed nothing, which leaves one link.
    ASSERT_EQ(client.call("get rule", 16), 0);
    const rule main_rule = client.read<rule>();
    ASSERT_EQ(main_rule.links().size(), 1u);
    EXPECT_EQ(main_rule.links()[0].rule_id, 17);
    EXPECT_EQ(main_rule.links()[0].factor, 2);
}

TEST_F(RecordsTest, NewRulesGetConsecutiveIdsAndKeepWhatWasSet) {
    EXPECT_EQ(client.call("add rule", rule("A")), 0);
    const int32_t first = client.read<int32_t>();
    EXPECT_EQ(client.call("add rule", rule("B")), 0);
    EXPECT_EQ(client.read<int32_t>(), first + 1);

    rule edited("Edited", period_kind::week);
    edited.intervals = {
        time_interval(boost::posix_time::hours(1), boost::posix_time::hours(2), "morning", 0)};
    // Replaces the whole rule under A's id, with a week period and one interval from one to two
    // hours.
    EXPECT_EQ(client.call("set rule", first, edited), 0);
    ASSERT_EQ(client.call("get rule", first), 0);
    const rule stored = client.read<rule>();
    EXPECT_EQ(stored.name, "Edited");
    EXPECT_EQ(stored.intervals, edited.intervals);
    EXPECT_EQ(client.call("get rule", 12345), 4);
    EXPECT_EQ(client.progs_count(), 0) << "a refused lookup sends the status alone";
}

TEST_F(RecordsTest, WhereProgramAndWhereLocker) {
    const int32_t listed = add_program("/nonexistent/a");
    const int32_t loose = add_program("/nonexistent/b");
    program_group group;
    group.name = "Games";
    EXPECT_EQ(client.call("add programgroup", 0, group), 0);
    const int32_t games = client.read<int32_t>();
    EXPECT_EQ(client.call("add program to group", 0, listed), 0);
    EXPECT_EQ(client.call("add program to group", games, listed), 0);
    EXPECT_EQ(client.call("del program from group", 0, loose), 0);  // falls back to the root
    // Deleting the program from the root leaves it in the root, so only an edit of the core's
    // group map takes it out of every group.
    server.with_core([&](zr_core_base& core) {
        core.program_group_map.at(0).programs.erase(loose);  // a program in no group at all
        return 0;
    });

    using ids = std::set<int32_t>;
    // listed was added to the root and to Games, so both ids come back; loose, now in no group,
    // gives an empty set, and an unknown program id is refused.
    EXPECT_EQ(client.call("where program", listed), 0);
    EXPECT_EQ(client.read<ids>(), (ids{0, games}));
    EXPECT_EQ(client.call("where program", loose), 0);
    EXPECT_EQ(client.read<ids>(), ids{});
    EXPECT_EQ(client.call("where program", 999), 4);

    EXPECT_EQ(client.call("add lockergroup", 0, locker_group()), 0);
    const int32_t lockers = client.read<int32_t>();
    EXPECT_EQ(client.call("add locker to group", lockers, 20), 0);
    EXPECT_EQ(client.call("where locker", 20), 0);
    EXPECT_EQ(client.read<ids>(), ids{0}) << "only the lowest group is named";
    EXPECT_EQ(client.call("where locker", 999), 4);
    EXPECT_EQ(client.call("get lockergroups list"), 0);
    EXPECT_EQ(client.read<std::vector<int32_t>>(), (std::vector<int32_t>{0, lockers}));
}

TEST_F(RecordsTest, AddProgramWorksOutTheIdentityOfRegularFilesOnly) {
    // mkdtemp creates the folder and replaces the XXXXXX in place, so dir_template then holds the
    // folder's real path.
    char dir_template[] = "/tmp/pladorn-records-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string file = dir + "/game.bin", fifo = dir + "/pipe";
    // The temporary stream is closed at the end of the statement, so all 12 bytes of "twelve
    // bytes" are on disk before add prog looks at the file.
    std::ofstream(file, std::ios::binary) << "twelve bytes";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Nobody writes to the FIFO: opening it for reading would block this command for ever.
    for (const auto& [path, size] : {std::pair{file, 12u}, std::pair{fifo, 0u}}) {
        const int32_t id = add_program(path);
        ASSERT_EQ(client.call("get prog", id), 0);
        const program stored = client.read<program>();
        EXPECT_EQ(stored.size, size) << path;
        // Only the regular file gets a size and an identity; the FIFO's record keeps size 0 and no
        // identity.
        EXPECT_EQ(stored.has_identity(), size != 0) << path;
    }
    ::unlink(fifo.c_str());
    std::remove(file.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
