// A local program without the administrator login must not be able to grow the property table
// without bound through "set property" or the stored default of "get property": the table is
// held in memory and saved every half second, so a flood would end in a full disk or a server
// killed for its memory. The client's own small settings keep working, and the administrator
// is not bounded. Nor may its requests cost the core the work of an administrator's change.
#include <gtest/gtest.h>

#include <string>

#include "common/program.h"
#include "common/rule.h"
#include "protocol_client.h"
#include "server/core/zr_core_base.h"
#include "server/service/database_file.h"
#include "server/service/database_saver.h"
#include "server_fixture.h"

namespace {

constexpr size_t chunk = 64 << 10;  // far more than any setting of the client

TEST(PropertyFlood, ConnectionWithoutLoginCannotGrowTheTableWithoutBound) {
    local_server server(Default_Login{"admin", "secret"});
    protocol_client guest(server.port());

    // A flood of new keys, half through stored defaults: refused once about a megabyte is held.
    int stored = 0;
    for (int i = 0; i < 64; ++i) {
        const std::string key = "flood." + std::to_string(i);
        if (i % 2 == 0) {
            if (guest.call("set property", key, std::string(chunk, 'x')) == 0) ++stored;
        } else {
            ASSERT_EQ(guest.call("get property", key, std::string(chunk, 'y')), 0);
            EXPECT_EQ(guest.read<std::string>().size(), chunk);  // the default is still answered
        }
    }
    const size_t held = server.with_core([](zr_core_base& core) {
        size_t total = 0;
        for (const auto& [key, value] : core.properties()) total += key.size() + value.size();
        return total;
    });
    EXPECT_LE(held, size_t{1} << 20);
    EXPECT_LT(stored, 32);

    // At the bound, large new values are refused; existing keys still take values no longer
    // than their present ones, as the client's "history updated" does.
    EXPECT_EQ(guest.call("set property", std::string("flood.new"), std::string(chunk, 'x')), 1);
    EXPECT_EQ(guest.call("set property", std::string("flood.0"), std::string("n")), 0);

    // The administrator is not bounded.
    protocol_client admin(server.port());
    ASSERT_TRUE(admin.login("admin", "secret"));
    EXPECT_EQ(admin.call("set property", std::string("admin.big"), std::string(4 * chunk, 'z')), 0);
    ASSERT_EQ(admin.call("get property", std::string("admin.new"), std::string("d")), 0);
    EXPECT_EQ(admin.read<std::string>(), "d");
    EXPECT_TRUE(server.with_core(
        [](zr_core_base& core) { return core.properties().count("admin.new") == 1; }));
}

// A flood of changing requests without the login, while 100 programs with 100 paths each are
// forbidden: none of them waits for the disk, so none makes a note of what is forbidden, which
// would copy every path under the core's lock at every request. The administrator's change
// makes one and drops it once it is kept.
TEST(PropertyFlood, RequestsWithoutTheLoginMakeNoNoteOfWhatIsForbidden) {
    temp_installation installation;
    database_file file(installation.database_path());
    database_saver saver(file);
    local_server server(Default_Login{"admin", "secret"}, &saver);
    server.with_core([](zr_core_base& core) {
        rule blocking("Blocking", period_kind::day);
        blocking.intervals.clear();
        const std::int32_t rule_id = core.add_rule(blocking);
        for (int i = 0; i < 100; ++i) {
            program p;
            p.name = "Game " + std::to_string(i);
            for (int j = 0; j < 100; ++j)
                p.paths.push_back("/home/u/games/" + std::to_string(i) + "/copy-" +
                                  std::to_string(j));
            p.rule_id = rule_id;
            core.add_program(p);
        }
        core.reevaluate_rules();
    });
    const auto notes_made = [&] {
        return server.with_core([](zr_core_base& core) { return core.forbidden_notes_made; });
    };

    protocol_client guest(server.port());
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(guest.call("set property", std::string("guest.setting"), std::to_string(i)), 0);
        ASSERT_EQ(guest.call("del prog", 16), 1);  // refused: no login
    }
    EXPECT_EQ(notes_made(), 0u);

    protocol_client admin(server.port());
    ASSERT_TRUE(admin.login("admin", "secret"));
    ASSERT_EQ(admin.call("set property", std::string("admin.setting"), std::string("x")), 0);
    EXPECT_EQ(notes_made(), 1u);
    EXPECT_TRUE(server.with_core([](zr_core_base& core) { return core.forbidden_notes.empty(); }));
}

}  // namespace
