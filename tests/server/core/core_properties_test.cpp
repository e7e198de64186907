// Properties (held scrambled), the user table and the current user.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core_fixture.h"

using boost::posix_time::hours;

namespace {

// Covers every byte value in both orders, the empty string, a lone NUL, a long run of 0xFF and a
// single character. The held form must keep the length and unscramble to the input.
TEST(PropertyScrambling, EveryByteValueRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    std::string reversed(all.rbegin(), all.rend());
    for (const std::string& plain : {all, reversed, std::string(), std::string(1, '\0'),
                                     std::string(300, '\xFF'), std::string("y")}) {
        const std::string held = scramble_property(plain);
        EXPECT_EQ(held.size(), plain.size());
        EXPECT_EQ(unscramble_property(held), plain);
    }
}

TEST(PropertyScrambling, HeldFormIsPinned) {
    // Pins the running key and its start byte: a change would make every stored database
    // unreadable.
    EXPECT_EQ(scramble_property(std::string("\x00\x00\x00\x00\x00\x00", 6)),
              std::string("\x5A\xB4\xFF\xFF\xFF\xFF", 6));
    EXPECT_EQ(scramble_property("ab"), std::string("\x3B\x14", 2));
    EXPECT_NE(scramble_property("secret"), "secret");
}

class CoreProperties : public ::testing::Test {
  protected:
    fake_core_services fakes;
    std::unique_ptr<zr_core> core = fakes.make_core();
};

// A missing key stores its default. The second call therefore returns the stored "Alarm" and
// ignores its own default, and an empty default is stored as well.
TEST_F(CoreProperties, MissingKeyStoresItsDefault) {
    EXPECT_EQ(core->get_property("sounds", "Alarm"), "Alarm");
    ASSERT_EQ(core->properties().count("sounds"), 1u);
    EXPECT_EQ(core->get_property("sounds", "other"), "Alarm");

    EXPECT_EQ(core->get_property("empty", ""), "");
    EXPECT_EQ(core->properties().count("empty"), 1u);
}

// Only an absent key counts as missing; a stored empty value is returned as it is.
TEST_F(CoreProperties, StoredEmptyValueWinsOverAnyDefault) {
    core->set_property("first_run", "");
    EXPECT_EQ(core->get_property("first_run", "y"), "");
}

// The value carries an embedded NUL and newline. Keys a and b hold identical bytes, equal to
// scramble_property of the value, so the key plays no part in scrambling.
TEST_F(CoreProperties, ValuesAreHeldScrambledIndependentOfTheKey) {
    const std::string value("pass\0word\n", 10);
    core->set_property("a", value);
    core->set_property("b", value);
    EXPECT_EQ(core->get_property("a", ""), value);
    EXPECT_EQ(core->properties().at("a"), core->properties().at("b"));
    EXPECT_EQ(core->properties().at("a"), scramble_property(value));
    EXPECT_NE(core->properties().at("a"), value);
    core->set_property("a", "x");
    EXPECT_EQ(core->get_property("a", ""), "x");
}

TEST_F(CoreProperties, SetUsersBringsRulesAndTableInLine) {
    core->set_users({{0, user_entry("all")}, {3, user_entry("three")}});
    rule r("R");
    const std::int32_t id = core->add_rule(r);
    rule& stored = *core->rule_map.at(id);
    stored.limits = {{0, 7200}, {3, 60}};
    stored.used = {{0, 100}, {3, 50}};
    stored.intervals = {time_interval(hours(8), hours(10), "", 0),
                        time_interval(hours(9), hours(11), "", 3)};

    // User 3 is dropped and new user 4 copies user 0: limit 7200, used reset to 0, and a copy of
    // user 0's 8 to 10 interval. User 3's interval is removed.
    core->set_users({{0, user_entry("all")}, {4, user_entry("four")}});
    EXPECT_EQ(stored.limits, (std::map<std::int32_t, std::int32_t>{{0, 7200}, {4, 7200}}));
    EXPECT_EQ(stored.used, (std::map<std::int32_t, std::int32_t>{{0, 100}, {4, 0}}));
    ASSERT_EQ(stored.intervals.size(), 2u);
    EXPECT_EQ(stored.intervals[1], time_interval(hours(8), hours(10), "", 4));
    EXPECT_EQ(core->users().size(), 2u);
    EXPECT_EQ(core->users().at(4).name(), "four");
}

// Current user 42 is not in the table, yet it is kept. The rule is marked for evaluation and, once
// evaluated, is blocked for user 42.
TEST_F(CoreProperties, UnknownCurrentUserIsAcceptedAndBlocked) {
    core->set_users({{0, user_entry("all")}});
    const std::int32_t id = core->add_rule(rule("R"));
    core->set_current_user(42);
    EXPECT_EQ(core->current_user(), 42);
    EXPECT_TRUE(core->rule_map.at(id)->needs_evaluation);
    core->reevaluate_rules();
    EXPECT_TRUE(core->rule_map.at(id)->blocked.at(42));
}

}  // namespace
