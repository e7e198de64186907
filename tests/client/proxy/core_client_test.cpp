// The proxy against a scripted fake server: cache rules, failure statuses, broken and
// out-of-step connections and hostile replies.

#include <gtest/gtest.h>

#include "client/proxy/core_client.h"
#include "common/encoding.h"
#include "common/record_io.h"
#include "fake_server.h"

namespace {

// Builds a program with a single path under /games and fixed size and checksum, tied to the given
// rule id, so scripted replies and cached copies can be compared by value.
program game(const std::string& name, int32_t rule_id) {
    program p;
    p.name = name;
    p.add_path("/games/" + name);
    p.size = 1234;
    p.checksum = 0xCAFE;
    p.rule_id = rule_id;
    return p;
}

// reload_steps scripts the requests the client sends at start; its arguments give the program,
// rule, program-group and locker-group counts and then the root groups returned for nonzero group
// counts.
TEST(CoreClientReload, CountsAndRootGroups) {
    locker_group root;
    root.rules = {16, 17};
    ScriptedSession session(reload_steps(3, 10, 0, 1, {}, root));
    CoreClient& client = session.start();
    EXPECT_EQ(client.program_count(), 3);
    EXPECT_EQ(client.rule_count(), 10);
    EXPECT_EQ(client.programgroup_count(), 0);
    EXPECT_EQ(client.lockergroup_count(), 1);
    // 0 program groups: a complete, empty cache, so nothing was asked for it.
    EXPECT_TRUE(client.program_groups().empty());
    // With one locker group, the reload fetched group 0 and cached it as the root.
    ASSERT_EQ(client.locker_groups().count(0), 1u);
    EXPECT_EQ(client.locker_groups().at(0), root);
    // The locker-group cache is complete now: another id costs no request.
    EXPECT_EQ(client.find_lockergroup(5), nullptr);
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientCache, LookupsAskUntilTheCacheIsComplete) {
    // The script lists requests in the order the client must send them; a request out of order or
    // an extra one shows up in finish's difference text.
    ScriptedSession session(reload_steps(3, 10, 0, 0) +
                            std::vector<Step>{
                                ok(request_ids("get prog", {16}), program_bytes(game("a", 40))),
                                ok(request_ids("get prog", {17}), program_bytes(game("b", 41))),
                                refuse(request_ids("get prog", {99}), 4),
                                ok(request_ids("get prog", {18}), program_bytes(game("c", 42))),
                            });
    CoreClient& client = session.start();
    ASSERT_NE(client.find_prog(16), nullptr);
    EXPECT_EQ(client.find_prog(16)->name, "a");  // cached: no second request
    ASSERT_NE(client.find_prog(17), nullptr);
    // Worked case: the count is 3 and ids 16 and 17 are cached, 2 < 3, so an unknown id still
    // sends one request, which the server refuses with status 4.
    EXPECT_EQ(client.find_prog(99), nullptr);  // count 3, two cached: asks once
    ASSERT_NE(client.find_prog(18), nullptr);
    // After 18 is cached the cache holds 3 of 3, so the same miss is answered locally.
    EXPECT_EQ(client.find_prog(99), nullptr);  // complete now: nothing sent
    EXPECT_EQ(client.get_all_progs().size(), 3u);
    EXPECT_FALSE(client.connection_lost());
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientCache, RefusedCountAsksEveryTime) {
    // The program count is refused, so the reload leaves it unknown.
    ScriptedSession session(std::vector<Step>{
        refuse(request("get progs count"), 1),
        ok(request("get rules count"), i32(0)),
        ok(request("get programgroups count"), i32(0)),
        ok(request("get lockergroups count"), i32(0)),
        refuse(request_ids("get prog", {16}), 4),
        refuse(request_ids("get prog", {16}), 4),
        ok(request("get all progs"), bytes([](mstream& s) { write_int32(s, 0); })),
    });
    CoreClient& client = session.start();
    // -1 means the count is unknown; the cache cannot be judged complete from it, so each lookup
    // below asks again.
    EXPECT_EQ(client.program_count(), -1);
    EXPECT_EQ(client.find_prog(16), nullptr);
    EXPECT_EQ(client.find_prog(16), nullptr);
    // A bulk fetch knows the whole set, which makes the cache complete.
    EXPECT_TRUE(client.get_all_progs().empty());
    EXPECT_EQ(client.program_count(), 0);
    EXPECT_EQ(client.find_prog(16), nullptr);
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientCache, RuleReloadAndForcedFetch) {
    // A weekly rule; changed differs only in its first limit, so the cached copy shows which reply
    // was taken last.
    rule monday("Monday rule", period_kind::week);
    rule changed = monday;
    changed.limits[0] = 7200;
    rule_map all;
    all[19] = std::make_unique<rule>(changed);
    ScriptedSession session(
        reload_steps(0, 1, 0, 0) +
        std::vector<Step>{
            ok(request_ids("get rule", {19}), rule_bytes(monday)),
            ok(request_ids("get rule", {19}), rule_bytes(changed)),
            refuse(request_ids("get rule", {19}), 4),
            ok(request("get all rules"), bytes([&](mstream& s) { write_rule_map(s, all); })),
        });
    CoreClient& client = session.start();
    // The second argument forces a request even when the rule is cached.
    EXPECT_TRUE(client.get_rule(19, true));
    EXPECT_TRUE(client.get_rule(19, false));  // cached: nothing sent
    EXPECT_TRUE(client.get_rule(19, true));   // reload always asks
    EXPECT_EQ(client.find_rule(19)->limits.at(0), 7200);
    // The refused reload returns false, but the copy with limit 7200 stays cached.
    EXPECT_FALSE(client.get_rule(19, true));  // a failed reload keeps the old copy
    ASSERT_NE(client.find_rule(19), nullptr);
    // One rule counted and one cached makes the cache complete, so the unforced bulk call answers
    // from the cache while the forced one sends get all rules.
    EXPECT_EQ(client.get_all_rules(false).size(), 1u);  // complete: nothing sent
    EXPECT_EQ(client.get_all_rules(true).size(), 1u);   // forced: sent
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientFailures, RefusedCallsLeaveCachesAndTheStreamInStep) {
    rule day("Monday rule", period_kind::week);
    rule edited = day;
    edited.limits[0] = 60;
    user_map sent;
    // The table the client will try to store; the server refuses it below, so the cached users
    // keep the single entry from get users.
    sent[0] = user_entry("all");
    sent[1] = user_entry("kid");
    ScriptedSession session(
        reload_steps(0, 1, 0, 0) +
        std::vector<Step>{
            ok(request_ids("get rule", {19}), rule_bytes(day)),
            refuse(request_ids("set rule", {19}) + rule_bytes(edited), 1),
            ok(request("get users"), bytes([](mstream& s) {
                   write_user_map(s, user_map{{0, user_entry("all")}});
               })),
            refuse(request("set users") + bytes([&](mstream& s) { write_user_map(s, sent); }), 1),
            refuse(request("auth") + string_bytes("admin") + string_bytes("wrong"), 2),
            ok(request("get current user"), i32(1)),
        });
    CoreClient& client = session.start();
    ASSERT_NE(client.find_rule(19), nullptr);
    // set_rule sends the edited rule after the id; the refusal status lands in last_status and the
    // cached rule keeps its old limit.
    EXPECT_FALSE(client.set_rule(19, edited));
    EXPECT_EQ(client.last_status(), 1);
    EXPECT_EQ(client.find_rule(19)->limits.at(0), day.limits.at(0));
    // The first get_users asks the server and caches the one-entry map.
    EXPECT_EQ(client.get_users().size(), 1u);
    // A refused table is not taken into the cache, and the rules are not fetched again.
    EXPECT_FALSE(client.set_users(sent));
    EXPECT_EQ(client.get_users().size(), 1u);
    // auth sends user and password as two strings; the refusal status 2 comes back as last_status.
    EXPECT_FALSE(client.auth("admin", "wrong"));
    EXPECT_EQ(client.last_status(), 2);
    // No result followed the refusals, so this reply is read as its own.
    EXPECT_EQ(client.get_current_user(), 1);
    // Refusals are tracked apart from a lost connection: the connection stays open after all
    // three.
    EXPECT_FALSE(client.connection_lost());
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientFailures, AcceptedUsersAreCachedAndRulesRefetched) {
    // Two users go out; the accepted table becomes the cache exactly as sent.
    user_map sent{{0, user_entry("all")}, {1, user_entry("kid")}};
    rule_map all;
    all[16] = std::make_unique<rule>("Main rule");
    ScriptedSession session(
        reload_steps(0, 1, 0, 0) +
        std::vector<Step>{
            ok(request("set users") + bytes([&](mstream& s) { write_user_map(s, sent); })),
            ok(request("get all rules"), bytes([&](mstream& s) { write_rule_map(s, all); })),
        });
    CoreClient& client = session.start();
    // An accepted table is followed by a full rule fetch, which fills rules() below.
    EXPECT_TRUE(client.set_users(sent));
    EXPECT_EQ(client.get_users(), sent);  // from the cache, no request
    EXPECT_EQ(client.rules().count(16), 1u);
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientProperties, CacheForceAndFailureValues) {
    // get_property_request carries both the name and the default value; the scripted reply is what
    // the client caches.
    ScriptedSession session(
        reload_steps(0, 0, 0, 0) +
        std::vector<Step>{
            ok(get_property_request("tips:is_show", "y"), string_bytes("y")),
            ok(get_property_request("history updated", "n"), string_bytes("y")),
            ok(get_property_request("history updated", "n"), string_bytes("n")),
            refuse(request("set property") + string_bytes("user.username") + string_bytes("x"), 1),
            ok(request("set property") + string_bytes("user.password") + string_bytes("secret")),
            ok(request("set property") + string_bytes("sounds") + string_bytes("Alarm")),
        } +
        reload_steps(0, 0, 0, 0) +
        std::vector<Step>{
            Step{get_property_request("killmsg.next_time", ""), "", true},
        });
    CoreClient& client = session.start();
    // The third argument forces a request; without it a cached value is returned and nothing is
    // sent.
    EXPECT_EQ(client.get_property("tips:is_show", "y", false), "y");
    EXPECT_EQ(client.get_property("tips:is_show", "y", false), "y");  // cached
    // Forced reads always ask, so two forced reads give the two scripted replies in turn.
    EXPECT_EQ(client.get_property("history updated", "n", true), "y");
    EXPECT_EQ(client.get_property("history updated", "n", true), "n");
    // A refused set stores nothing in the property cache.
    EXPECT_FALSE(client.set_property("user.username", "x"));
    EXPECT_EQ(client.properties().count("user.username"), 0u);
    // An accepted password is sent but not cached, unlike other accepted values such as sounds.
    EXPECT_TRUE(client.set_property("user.password", "secret"));
    EXPECT_EQ(client.properties().count("user.password"), 0u);  // never kept
    EXPECT_TRUE(client.set_property("sounds", "Alarm"));
    // refresh_all sends the same count requests as start again, which is why the script repeats
    // reload_steps; cached properties are kept across it.
    client.refresh_all();
    EXPECT_EQ(client.get_property("tips:is_show", "y", false), "y");  // survives the reload
    // The server goes away without answering: the failure value is an empty, cached value.
    EXPECT_EQ(client.get_property("killmsg.next_time", "", true), "");
    EXPECT_TRUE(client.connection_lost());
    // After the loss, a cached property is still answered from the cache.
    EXPECT_EQ(client.get_property("sounds", "", false), "Alarm");
    // An uncached name gets an empty string, not the given default, and that empty value is
    // cached.
    EXPECT_EQ(client.get_property("never read", "d", false), "");
    EXPECT_EQ(client.properties().at("never read"), "");
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientConnection, EveryMethodFailsAtOnceAfterTheConnectionIsLost) {
    ScriptedSession session(reload_steps(0, 0, 0, 0) +
                            std::vector<Step>{
                                Step{request("get current user"), "", true},
                            });
    CoreClient& client = session.start();
    // The server closes on this request, so the call returns 0 and marks the connection lost.
    EXPECT_EQ(client.get_current_user(), 0);
    EXPECT_TRUE(client.connection_lost());
    // Nothing more reaches the wire: the fake server would report any further byte.
    EXPECT_EQ(client.add_prog(game("x", 40)), 0);
    EXPECT_EQ(client.add_rule(rule("r")), 0);
    EXPECT_FALSE(client.set_rule(19, rule("r")));
    EXPECT_FALSE(client.del_prog(16));
    EXPECT_EQ(client.find_prog(16), nullptr);
    EXPECT_EQ(client.find_rule(16), nullptr);
    EXPECT_EQ(client.add_programgroup(0, {}), 0);
    EXPECT_FALSE(client.add_locker_to_group(0, 40));
    EXPECT_TRUE(client.get_users().empty());
    EXPECT_TRUE(
        client.get_log(boost::gregorian::date(2024, 1, 1), boost::gregorian::date(2024, 1, 2))
            .entries()
            .empty());
    EXPECT_FALSE(client.auth("a", "b"));
    EXPECT_FALSE(client.play("Alarm"));
    EXPECT_EQ(client.last_status(), -1);
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientConnection, StatusFiveIsABrokenConnection) {
    ScriptedSession session(reload_steps(0, 0, 0, 0) + std::vector<Step>{
                                                           refuse(request("logout"), 5),
                                                       });
    CoreClient& client = session.start();
    // Status 5 makes the client close the stream, as is_connected shows below, so the next call
    // sends nothing and returns 0.
    EXPECT_FALSE(client.logout());
    EXPECT_TRUE(client.connection_lost());
    // The server would read the next bytes as command names; nothing more is sent.
    EXPECT_EQ(client.get_current_user(), 0);
    EXPECT_FALSE(session.stream.is_connected());
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientConnection, PeerClosingDuringReloadDoesNotEscapeTheConstructor) {
    // The peer closes on the first reload request, inside start; the client is still built and
    // reports the loss.
    ScriptedSession session({Step{request("get progs count"), "", true}});
    CoreClient& client = session.start();
    EXPECT_TRUE(client.connection_lost());
    // The count was never read, so it stays unknown.
    EXPECT_EQ(client.program_count(), -1);
    EXPECT_EQ(session.finish(), "");
}

// Replies that are cut short or announce absurd sizes: the proxy gives the failure value,
// leaves the caches as they were, allocates nothing large and treats the connection as lost.
struct HostileCase {
    const char* name;
    std::string reply;  // what follows the request of "get all progs"
};

class CoreClientHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(CoreClientHostile, ReplyLeavesCachesUntouched) {
    // Program 16 is cached first; the count of 2 keeps the cache incomplete, so get_all_progs has
    // to ask and meets the hostile reply.
    program_map before{{16, game("kept", 40)}};
    ScriptedSession session(reload_steps(2, 0, 0, 0) +
                            std::vector<Step>{
                                ok(request_ids("get prog", {16}), program_bytes(before.at(16))),
                                Step{request("get all progs"), GetParam().reply, true},
                            });
    CoreClient& client = session.start();
    ASSERT_NE(client.find_prog(16), nullptr);
    // The failed bulk read returns the cache as it was, with only program 16, and the count stays
    // 2.
    EXPECT_EQ(client.get_all_progs(), before);
    EXPECT_EQ(client.program_count(), 2);
    EXPECT_TRUE(client.connection_lost());
    EXPECT_EQ(session.finish(), "");
}

// A well-formed status and two-program map with the last three bytes cut off, so the input ends
// before the map is complete.
std::string truncated_map() {
    const program_map two{{16, game("kept", 40)}, {17, game("second", 41)}};
    std::string b = status_bytes(0) + bytes([&](mstream& s) { write_program_map(s, two); });
    return b.substr(0, b.size() - 3);
}

// Each case is named after the field it breaks: a short status, a cut map, a map count that is
// huge or negative, or, further into the first entry, a name length or path count far beyond the
// bytes that follow.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreClientHostile,
    ::testing::Values(HostileCase{"TruncatedStatus", std::string("\0\0", 2)},
                      HostileCase{"TruncatedMap", truncated_map()},
                      HostileCase{"HugeCount", status_bytes(0) + i32(0x7FFFFFFF)},
                      HostileCase{"NegativeCount", status_bytes(0) + i32(-1)},
                      HostileCase{"HugeNameLength",
                                  status_bytes(0) + i32(1) + i32(16) + i32(2) + i32(0x7FFFFFFF)},
                      HostileCase{"NegativeNameLength",
                                  status_bytes(0) + i32(1) + i32(16) + i32(2) + i32(-5)},
                      HostileCase{"HugePathCount", status_bytes(0) + i32(1) + i32(16) + i32(2) +
                                                       i32(0) + i32(0x40000000)}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST(CoreClientHostileProperty, OversizedStringIsRefusedBeforeAllocation) {
    // The reply announces a string of nearly 2 GiB with no bytes behind it; the client has to
    // reject the length before allocating, return the failure value and mark the connection lost.
    ScriptedSession session(
        reload_steps(0, 0, 0, 0) +
        std::vector<Step>{
            Step{get_property_request("log.path", ""), status_bytes(0) + i32(0x7FFFFFF0), true},
        });
    CoreClient& client = session.start();
    EXPECT_EQ(client.get_property("log.path", "", false), "");
    EXPECT_TRUE(client.connection_lost());
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientPrograms, AddedProgramIsCachedAsTheServerStoredIt) {
    // The client sends zero size and checksum; the server's stored copy has its own values, which
    // the client takes by fetching the program after the add.
    program sent = game("Solitaire", 40);
    sent.size = 0;
    sent.checksum = 0;
    program stored = sent;
    stored.size = 4096;
    stored.checksum = 0x12345678;
    ScriptedSession session(reload_steps(0, 0, 0, 0) +
                            std::vector<Step>{
                                ok(request("add prog") + program_bytes(sent), i32(16)),
                                ok(request_ids("get prog", {16}), program_bytes(stored)),
                            });
    CoreClient& client = session.start();
    // add_prog returns the new id; the count rises from 0 to 1 and, with one cached entry, the
    // cache stays complete.
    EXPECT_EQ(client.add_prog(sent), 16);
    EXPECT_EQ(client.program_count(), 1);
    ASSERT_EQ(client.programs().count(16), 1u);
    EXPECT_EQ(client.programs().at(16), stored);
    EXPECT_EQ(client.get_all_progs().size(), 1u);  // still complete: nothing sent
    EXPECT_EQ(session.finish(), "");
}

// A program pointed at another file gets that file's size and checksum from the server, which
// never takes them from the request: the cache holds what was stored, not what was sent.
TEST(CoreClientPrograms, ChangedProgramIsCachedAsTheServerStoredIt) {
    program before = game("Solitaire", 40);
    before.size = 4096;
    before.checksum = 0x12345678;
    program sent = before;
    sent.paths = {"/games/other"};
    program stored = sent;
    stored.size = 100;
    stored.checksum = 0x9ABCDEF0;
    // A successful change is followed by get prog for the same id, and that reply replaces the
    // cached copy.
    ScriptedSession session(reload_steps(1, 0, 0, 0) +
                            std::vector<Step>{
                                ok(request_ids("get prog", {16}), program_bytes(before)),
                                ok(request_ids("set prog", {16}) + program_bytes(sent)),
                                ok(request_ids("get prog", {16}), program_bytes(stored)),
                            });
    CoreClient& client = session.start();
    ASSERT_NE(client.find_prog(16), nullptr);
    EXPECT_TRUE(client.set_prog(16, sent));
    ASSERT_EQ(client.programs().count(16), 1u);
    EXPECT_EQ(client.programs().at(16), stored);
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientPrograms, DeleteTakesTheOwnRuleAlong) {
    locker_group root;
    // The root locker group lists rules 16 and 40, the main rule links rule 40 as a subrule, and
    // program 20's own rule is 40.
    root.rules = {16, 40};
    rule main_rule("Main rule");
    main_rule.add_subrule(40, 1);
    ScriptedSession session(reload_steps(1, 2, 0, 1, {}, root) +
                            std::vector<Step>{
                                ok(request_ids("get prog", {20}), program_bytes(game("a", 40))),
                                ok(request_ids("get rule", {40}), rule_bytes(rule("Program rule"))),
                                ok(request_ids("get rule", {16}), rule_bytes(main_rule)),
                                ok(request_ids("del prog", {20})),
                                ok(request_ids("del rule", {40})),
                            });
    CoreClient& client = session.start();
    ASSERT_NE(client.find_prog(20), nullptr);
    ASSERT_NE(client.find_rule(40), nullptr);
    ASSERT_NE(client.find_rule(16), nullptr);
    // Deleting program 20 also sends del rule 40; the client then drops rule 40 from its cache,
    // from the root group and from the main rule's links, and lowers both counts.
    EXPECT_TRUE(client.del_prog(20));
    EXPECT_EQ(client.program_count(), 0);
    EXPECT_TRUE(client.programs().empty());
    EXPECT_EQ(client.rule_count(), 1);
    EXPECT_EQ(client.rules().count(40), 0u);
    EXPECT_EQ(client.locker_groups().at(0).rules, std::set<int32_t>{16});
    // find_subrule returns links().size() when the id is not linked.
    EXPECT_EQ(client.rules().at(16)->find_subrule(40), client.rules().at(16)->links().size());
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientPrograms, DeleteKeepsFixedAndSharedRules) {
    // Programs 21 and 22 share rule 41, and program 20 names rule 18.
    const program_map all{{20, game("a", 18)}, {21, game("b", 41)}, {22, game("c", 41)}};
    ScriptedSession session(
        reload_steps(3, 0, 0, 0) +
        std::vector<Step>{
            ok(request("get all progs"), bytes([&](mstream& s) { write_program_map(s, all); })),
            ok(request_ids("del prog", {20})),         // rule 18 is a fixed rule
            ok(request_ids("del prog", {21})),         // rule 41 is still named by program 22
            refuse(request_ids("del prog", {22}), 4),  // refused: no "del rule" follows
        });
    CoreClient& client = session.start();
    EXPECT_EQ(client.get_all_progs().size(), 3u);
    // No del rule follows any of these deletions: rule 18 is fixed, 41 is still in use after 21
    // goes, and the refused delete of 22 changes nothing.
    EXPECT_TRUE(client.del_prog(20));
    EXPECT_TRUE(client.del_prog(21));
    EXPECT_FALSE(client.del_prog(22));
    // Two accepted deletions leave one program cached and a count of 1.
    EXPECT_EQ(client.programs().size(), 1u);
    EXPECT_EQ(client.program_count(), 1);
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientGroups, ChangesDropWhatTheServerMayHaveTouched) {
    // The root program group holds program 20 and, after the add, also lists the new group 16; the
    // locker root gains rule 40 after the add below.
    program_group root;
    root.programs = {20};
    program_group root_after = root;
    root_after.groups = {16};
    locker_group lroot;
    locker_group lroot_after;
    lroot_after.rules = {40};
    ScriptedSession session(reload_steps(0, 0, 1, 1, root, lroot) +
                            std::vector<Step>{
                                ok(request_ids("add programgroup", {7}) + bytes([](mstream& s) {
                                       write_program_group(s, program_group{"g", {}, {}, 0});
                                   }),
                                   i32(16)),
                                ok(request_ids("get programgroup", {0}),
                                   bytes([&](mstream& s) { write_program_group(s, root_after); })),
                                ok(request_ids("add locker to group", {3, 40})),
                                ok(request_ids("get lockergroup", {0}),
                                   bytes([&](mstream& s) { write_locker_group(s, lroot_after); })),
                                ok(request_ids("add lockergroup", {7}) + bytes([](mstream& s) {
                                       write_locker_group(s, locker_group{"l", {}, {}});
                                   }),
                                   i32(16)),
                                ok(request_ids("del programgroup", {16})),
                            });
    CoreClient& client = session.start();
    // Adding under group 7 returns the new id 16 and raises the count from 1 to 2.
    EXPECT_EQ(client.add_programgroup(7, program_group{"g", {}, {}, 0}), 16);
    EXPECT_EQ(client.programgroup_count(), 2);
    // Group 7 does not exist, so the server filed the new group under group 0: fetched again.
    ASSERT_NE(client.find_programgroup(0), nullptr);
    EXPECT_EQ(client.find_programgroup(0)->groups, std::set<int32_t>{16});
    // The script answers the next get lockergroup 0 with the root now holding rule 40, so the
    // cached root was dropped by the add.
    EXPECT_TRUE(client.add_locker_to_group(3, 40));
    EXPECT_EQ(client.find_lockergroup(0)->rules, std::set<int32_t>{40});
    // No group fetch follows this add in the script, since nothing is looked up before the delete.
    EXPECT_EQ(client.add_lockergroup(7, locker_group{"l", {}, {}}), 16);
    EXPECT_EQ(client.lockergroup_count(), 2);
    // After the deletion the program-group cache is emptied and its count set back to unknown.
    EXPECT_TRUE(client.del_programgroup(16));
    EXPECT_TRUE(client.program_groups().empty());
    EXPECT_EQ(client.programgroup_count(), -1);
    EXPECT_EQ(session.finish(), "");
}

TEST(CoreClientHistory, LogAndClear) {
    // One Solitaire entry of five minutes on the given day.
    history h;
    const boost::posix_time::ptime t(boost::gregorian::date(2024, 3, 4));
    h.add("Solitaire", t, t + boost::posix_time::minutes(5), 0);
    const boost::gregorian::date d(2024, 3, 4);
    // get log sends the start and end dates after the command name.
    ScriptedSession session(reload_steps(0, 0, 0, 0) +
                            std::vector<Step>{
                                ok(request("get log") + bytes([&](mstream& s) {
                                       write_date(s, d);
                                       write_date(s, d);
                                   }),
                                   bytes([&](mstream& s) { write_history(s, h); })),
                                refuse(request("clear log"), 1),
                                ok(request("clear log")),
                            });
    CoreClient& client = session.start();
    EXPECT_EQ(client.get_log(d, d), h);
    // A refused clear keeps the cached log entries.
    EXPECT_FALSE(client.clear_log());
    EXPECT_EQ(client.log().entries().size(), 1u);
    EXPECT_TRUE(client.clear_log());
    // An accepted clear empties the entries but keeps the table that maps index 0 to the program
    // name.
    EXPECT_TRUE(client.log().entries().empty());
    EXPECT_EQ(client.log().name_of(0), "Solitaire");  // the name table stays
    EXPECT_EQ(session.finish(), "");
}

}  // namespace
