// The password hashing and comparison behind "auth", and the command table's names.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/ascii.h"
#include "server/service/auth.h"
#include "server/service/commands.h"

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
