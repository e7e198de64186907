// The password hashing and comparison behind "auth", "auth" against a change made while it
// hashes, and the command table's names.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/encoding.h"
#include "platform/ascii.h"
#include "server/service/auth.h"
#include "server/service/commands.h"
#include "server/service/defaults.h"
#include "server_fixture.h"

namespace {

TEST(PasswordHash, IsSaltedYescryptThatMatchesOnlyItsPassword) {
    const std::string first = auth::hash_password("s3cret");
    const std::string second = auth::hash_password("s3cret");
    EXPECT_EQ(first.rfind("$y$", 0), 0u);
    EXPECT_TRUE(auth::is_hashed(first));
    EXPECT_NE(first, second) << "each hash gets a new salt";
    EXPECT_TRUE(auth::password_matches(first, "s3cret"));
    EXPECT_TRUE(auth::password_matches(second, "s3cret"));
    EXPECT_FALSE(auth::password_matches(first, "s3cret "));
    EXPECT_FALSE(auth::password_matches(first, "S3cret"));
    EXPECT_FALSE(auth::password_matches(first, ""));
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
}

TEST(PasswordHash, EmptyAndHighBytePasswordsWork) {
    for (const std::string& password : {std::string(), std::string("\xC4\xD6pa\xDF", 5)}) {
        const std::string hash = auth::hash_password(password);
        EXPECT_TRUE(auth::password_matches(hash, password));
        EXPECT_FALSE(auth::password_matches(hash, password + "x"));
    }
}

TEST(PasswordHash, PasswordWithNulByteIsRefusedNotTruncated) {
    const std::string with_nul("ab\0cd", 5);
    EXPECT_THROW(auth::hash_password(with_nul), std::invalid_argument);
    EXPECT_FALSE(auth::password_matches(auth::hash_password("ab"), with_nul));
}

TEST(PasswordMatch, PlainAndDamagedStoredValues) {
    struct Case {
        std::string stored;
        std::string given;
        bool matches;
    };
    const Case cases[] = {
        {"plain", "plain", true},    // an older database's plain password
        {"plain", "Plain", false},   // case counts
        {"plain", "plai", false},    // a prefix is not enough
        {"plain", "plainx", false},  // nor a longer text
        {"", "", true},              // an empty plain password matches only itself
        {"", "x", false},
        {"$y$", "", false},  // a marker without a hash matches nothing
        {"$y$garbage$", "garbage", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(auth::password_matches(c.stored, c.given), c.matches)
            << "stored '" << c.stored << "' given '" << c.given << "'";
}

TEST(ConstantTimeEqual, ComparesWholeContentAndLength) {
    EXPECT_TRUE(auth::constant_time_equal("", ""));
    EXPECT_TRUE(auth::constant_time_equal("admin", "admin"));
    EXPECT_FALSE(auth::constant_time_equal("admin", "admiN"));
    EXPECT_FALSE(auth::constant_time_equal("admin", std::string("admin\0", 6)));
    EXPECT_FALSE(auth::constant_time_equal(std::string("a\0", 2), "a"));
    EXPECT_FALSE(auth::constant_time_equal("", "a"));
}

// "auth" hashes with the lock released. When the first run ends meanwhile, the installation's
// login it checked is no longer accepted, and it must not log the connection in.
TEST(AuthWhileHashing, LoginEndedMeanwhileIsRefused) {
    auto core = make_test_core();
    fill_new_database(*core);
    core->set_property("user.username", "boss");
    core->set_property("user.password", auth::hash_password("boss-pass"));
    Login_State state(Default_Login{"admin", "installation-pass"});
    std::mutex core_mutex;  // stands for g_mutex

    // The change waits for the lock while "auth" holds it, and so comes in while "auth" hashes
    // unless the machine is too busy to wake it in time; a round where "auth" was already done
    // proves nothing and is repeated.
    int raced = 0;
    for (int round = 0; round < 20 && raced < 3; ++round) {
        core->set_property("first_run", "y");
        memory_stream request;
        write_string(request, "admin");
        write_string(request, "installation-pass");
        Execute_Step auth_step = find_command("auth")->read_request(request);
        Connection_Login connection;
        bool finished = false;  // guarded by core_mutex
        int32_t result = -1;
        std::promise<void> holding;
        std::thread login([&] {
            std::unique_lock<std::mutex> lock(core_mutex);
            holding.set_value();
            memory_stream results;
            Command_Context context{*core, state, connection, results, &lock};
            result = auth_step(context);
            finished = true;
        });
        holding.get_future().wait();
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(core_mutex);
            if (!finished) {
                core->set_property("first_run", "n");
                changed = true;
            }
        }
        login.join();
        if (!changed) continue;
        ++raced;
        EXPECT_EQ(result, status::wrong_login) << "round " << round;
        EXPECT_FALSE(connection.authenticated) << "round " << round;
    }
    EXPECT_GT(raced, 0) << "the change never came in while \"auth\" hashed";
}

TEST(ToLowerCopy, OnlyAsciiCapitalsChange) {
    EXPECT_EQ(platform::ascii_lower("MiXeD Name-09_!"), "mixed name-09_!");
    EXPECT_EQ(platform::ascii_lower("\xC4\xD6Z"), "\xC4\xD6z");
    EXPECT_EQ(platform::ascii_lower(""), "");
}

TEST(CommandTable, HoldsTheFiftyCommandsMatchedExactly) {
    const auto& names = command_names();
    EXPECT_EQ(names.size(), 50u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 50u) << "no duplicates";
    for (const auto& name : names) EXPECT_NE(find_command(name), nullptr) << name;
    for (const char* other : {"clear_log", "Auth", "auth ", "get progs", "", "get  log"})
        EXPECT_EQ(find_command(other), nullptr) << other;
}

}  // namespace
