// A local program without the administrator login must not be able to grow the property table
// without bound through "set property" or the stored default of "get property": the table is
// held in memory and saved every half second, so a flood would end in a full disk or a server
// killed for its memory. The client's own small settings keep working, and the administrator
// is not bounded.
#include <gtest/gtest.h>

#include <string>

#include "protocol_client.h"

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

}  // namespace
