// The rule record: its exact encoding, older versions, copying, the subrule link index and the
// per-user data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/rule.h"
#include "record_bytes.h"

using namespace record_bytes;
using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

namespace {

// Collects each link's rule_id in link order, so the tests can check both which links exist and
// where each one sits.
std::vector<int32_t> ids_of(const rule& r) {
    std::vector<int32_t> ids;
    for (const auto& l : r.links()) ids.push_back(l.rule_id);
    return ids;
}

// Builds a day-period rule named "R" with one factor-1 link per id, in the given order. Repeated
// ids are kept as separate links.
rule with_links(std::initializer_list<int32_t> ids) {
    rule r("R", period_kind::day);
    for (int32_t id : ids) r.add_subrule(id, 1);
    return r;
}

// Reads back through read_rule_into on a default rule, so every round trip also tests overwriting
// an existing target.
rule round_trip(const rule& r) {
    memory_stream m;
    write_rule(m, r);
    rule back;
    read_rule_into(m, back);
    return back;
}

TEST(Rule, NewRuleIsWrittenAsThe81ByteImage) {
    // The parts add up as 4+4+16+4+12+12+4+4+5+4+4+4+4 = 81. The name is a 4-byte length followed
    // by its bytes, and each map is a 4-byte count followed by its key/value pairs.
    const bytes expected = {
        0x02, 0, 0, 0,                                                     // version
        0x01, 0, 0, 0,                                                     // one interval
        0x02, 0, 0, 0, 0,    0, 0, 0, 0x00, 0x03, 0xCC, 0x12, 0, 0, 0, 0,  //
        0,    0, 0, 0,                                                     // text, user
        0x01, 0, 0, 0, 0,    0, 0, 0, 0x00, 0x03, 0xCC, 0x12,              // limits
        0x01, 0, 0, 0, 0,    0, 0, 0, 0,    0,    0,    0,                 // used
        0x01, 0, 0, 0,                                                     // kind week
        0,    0, 0, 0,                                                     // links
        0x01, 0, 0, 0, 0x52,                                               // name "R"
        0x01, 0, 0, 0,                                                     // any_blocks
        0,    0, 0, 0,                                                     // blocked
        0x01, 0, 0, 0,                                                     // keep_larger
        0,    0, 0, 0,                                                     // time left
    };
    const rule r("R", period_kind::week);
    EXPECT_EQ(encode(r, write_rule), expected);
    // Checks the literal's own length, so a miscounted table fails here even when encode agrees
    // with it.
    EXPECT_EQ(expected.size(), 81u);
    EXPECT_EQ(round_trip(r), r);
}

TEST(Rule, RoundTripKeepsSavedFieldsAndStartsUnresolvedWithoutPending) {
    // Kind 7 and combine mode -2 lie outside the named enumerators. The round trip must keep these
    // raw values, as it must keep INT32_MAX in used.
    rule r("Main rule", static_cast<period_kind>(7));
    r.combine_mode = static_cast<combine_kind>(-2);
    r.charge_mode = charge_kind::add;
    r.limits = {{0, 100}, {3, -1}};
    r.used = {{0, INT32_MAX}};
    r.blocked = {{0, true}, {3, false}};
    r.time_left = {{3, hours(2)}};
    r.add_subrule(17, 0);
    r.add_subrule(18, -4);
    // Resolving against an empty map finds no target, so r's links are already null. The read-back
    // copy must match that.
    r.resolve_subrules(rule_map{});
    // pending is a working value that is not encoded. back.pending is 0, yet EXPECT_EQ(back, r)
    // still holds, so equality ignores it.
    r.pending = 9;
    const rule back = round_trip(r);
    EXPECT_EQ(back, r);
    EXPECT_EQ(back.pending, 0u);
    for (const auto& l : back.links()) EXPECT_EQ(l.target, nullptr);
}

TEST(Rule, Version1RecordsHoldUserZerosLimitAndUsed) {
    // An old record carries one limit and one used value without a user key; the reader files them
    // under user 0. It leaves intervals empty and sets combine_mode to all_block.
    const bytes image = cat({le32(1), le32(0), le32(500), le32(20), le32(2), le32(0), str("Old"),
                             le32(0), le32(0), le32(0), le32(0)});
    memory_stream fresh(image);
    const rule r = read_rule(fresh);
    EXPECT_EQ(r.limits, (std::map<int32_t, int32_t>{{0, 500}}));
    EXPECT_EQ(r.used, (std::map<int32_t, int32_t>{{0, 20}}));
    EXPECT_EQ(r.kind, period_kind::month);
    EXPECT_EQ(r.combine_mode, combine_kind::all_block);
    EXPECT_TRUE(r.intervals.empty());

    // Into an existing rule, other users' entries stay.
    rule existing;
    // Only user 0's entries come from the old record. User 4's limit of 44 must survive, while
    // user 0's 1 becomes 500.
    existing.limits = {{0, 1}, {4, 44}};
    memory_stream again(image);
    read_rule_into(again, existing);
    EXPECT_EQ(existing.limits, (std::map<int32_t, int32_t>{{0, 500}, {4, 44}}));

    // Written back as the current version.
    memory_stream out;
    // The writer always emits rule_version, so an old record is upgraded the next time it is
    // saved.
    write_rule(out, r);
    EXPECT_EQ(read_int32(out), rule_version);
}

TEST(Rule, AFailedReadLeavesTheTargetAsItWas) {
    const bytes full = encode(with_links({17, 18}), write_rule);
    rule target("Keep", period_kind::year);
    const rule before = target;
    // Drops only the final byte, so the read fails at the very end, after most fields were already
    // decoded.
    memory_stream cut(bytes(full.begin(), full.end() - 1));
    EXPECT_THROW(read_rule_into(cut, target), stream_exception);
    // The whole earlier part of the read must be invisible: target still equals its saved copy.
    EXPECT_EQ(target, before);
}

TEST(Rule, LinkIndexFollowsAddReadDeleteAndSet) {
    struct link_case {
        const char* name;
        rule r;
        std::vector<int32_t> expected_links;
        // find_subrule gives a link's position, or links().size() when the id has no link.
        std::vector<std::pair<int32_t, size_t>> expected_find;  // id -> position
    };
    auto deleted = [](rule r, int32_t id) {
        r.delete_subrule(id);
        return r;
    };
    auto set = [](rule r, int32_t id, int32_t new_id, int32_t factor) {
        subrule_link l;
        l.rule_id = new_id;
        l.factor = factor;
        r.set_subrule(id, l);
        return r;
    };
    auto added = [](rule r, int32_t id) {
        r.add_subrule(id, 1);
        return r;
    };
    // 99 is never compared directly. It is replaced by links().size() in the check below.
    const size_t none = 99;  // stands for "not found" (links().size())
    const link_case cases[] = {
        {"read back", round_trip(with_links({17, 18})), {17, 18}, {{17, 0}, {18, 1}}},
        {"read back duplicate indexes the first",
         round_trip(with_links({17, 17})),
         {17, 17},
         {{17, 0}}},
        {"add duplicate indexes the newest", added(with_links({17}), 17), {17, 17}, {{17, 1}}},
        {"delete moves the last link",
         deleted(with_links({17, 18, 19}), 17),
         {19, 18},
         {{19, 0}, {18, 1}, {17, none}}},
        {"delete the last link",
         deleted(with_links({17, 18, 19}), 19),
         {17, 18},
         {{17, 0}, {18, 1}, {19, none}}},
        {"delete removes duplicates",
         deleted(with_links({17, 18, 17, 17}), 17),
         {18},
         {{18, 0}, {17, none}}},
        {"delete unknown id", deleted(with_links({17}), 25), {17}, {{17, 0}}},
        {"set keeps the id", set(with_links({17, 18}), 18, 18, 2), {17, 18}, {{18, 1}}},
        {"set unknown id", set(with_links({17, 18}), 25, 25, 2), {17, 18}, {{25, none}}},
        {"set to another id re-indexes",
         set(with_links({17, 18}), 17, 30, 1),
         {30, 18},
         {{30, 0}, {17, none}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids_of(c.r), c.expected_links) << c.name;
        for (const auto& [id, pos] : c.expected_find)
            EXPECT_EQ(c.r.find_subrule(id), pos == none ? c.r.links().size() : pos)
                << c.name << " id " << id;
    }
    // set_subrule copies the given link into the found slot, including its null target. The new
    // factor of 2 is visible, and the link needs resolving again.
    const rule s = set(with_links({17, 18}), 18, 18, 2);
    EXPECT_EQ(s.links()[1].factor, 2);
    EXPECT_EQ(s.links()[1].target, nullptr);
}

// The core deletes a rule by removing every link to it and destroying it. A duplicate link, or
// one that reached the rule through set_subrule, must not survive with a pointer into the freed
// rule (AddressSanitizer reports it when a later walk follows such a link).
TEST(Rule, DeletingARuleLeavesNoLinkToIt) {
    rule_map rules;
    rules[16] = std::make_unique<rule>("Parent", period_kind::day);
    rules[17] = std::make_unique<rule>("Child", period_kind::day);
    rules[18] = std::make_unique<rule>("Other", period_kind::day);
    rule& parent = *rules[16];
    parent.add_subrule(17, 1);
    parent.add_subrule(18, 1);
    parent.add_subrule(17, 1);
    subrule_link moved;
    moved.rule_id = 17;
    moved.factor = 1;
    // Replaces the link at position 1, the one to 18, with a link to 17. The index must learn of
    // this id change, or deleting 17 would miss it.
    parent.set_subrule(18, moved);  // now three links to 17
    parent.resolve_subrules(rules);
    ASSERT_EQ(ids_of(parent), (std::vector<int32_t>{17, 17, 17}));

    // Links are removed before the rule is erased. delete_subrule must remove all three links to
    // 17, including the duplicate and the one set_subrule made.
    for (auto& [id, r] : rules) r->delete_subrule(17);
    rules.erase(17);

    EXPECT_TRUE(parent.links().empty());
    const ptime now(boost::gregorian::date(2030, 9, 18), hours(10));
    // These calls walk the parent's links. With none left, nothing reaches the freed rule, and
    // user 0 stays unblocked.
    parent.charge_tree(1, 1);
    parent.evaluate(now, 0);
    parent.compute_time_left(now);
    EXPECT_FALSE(parent.blocked.at(0));
}

TEST(Rule, ResolveFindsOnlyRulesTheMapHolds) {
    rule_map rules;
    rules[17] = std::make_unique<rule>();
    rule r = with_links({17, 40});
    r.resolve_subrules(rules);
    EXPECT_EQ(r.links()[0].target, rules[17].get());
    EXPECT_EQ(r.links()[1].target, nullptr);
    // Resolving must look ids up without inserting. A lookup that inserted a null entry for 40
    // would make the size 2.
    EXPECT_EQ(rules.size(), 1u);
    r.clear_targets();
    EXPECT_EQ(r.links()[0].target, nullptr);
}

TEST(Rule, UpdateUsersRebuildsPerUserData) {
    auto interval = [](int from, int to, int32_t user) {
        return time_interval(hours(from), hours(to), "", user);
    };
    rule base;
    base.limits = {{0, 7200}};
    base.used = {{0, 100}, {1, 50}};
    base.intervals = {interval(8, 10, 0), interval(9, 11, 1)};

    rule grown = base;
    // User 2 is new: it receives user 0's limit of 7200, used 0, and a copy of user 0's interval
    // with its user set to 2. User 1 had no limit and gets 3600.
    grown.update_users({0, 1, 2}, {0, 1});
    EXPECT_EQ(grown.limits, (std::map<int32_t, int32_t>{{0, 7200}, {1, 3600}, {2, 7200}}));
    EXPECT_EQ(grown.used, (std::map<int32_t, int32_t>{{0, 100}, {1, 50}, {2, 0}}));
    EXPECT_EQ(grown.intervals, (std::vector<time_interval>{interval(8, 10, 0), interval(9, 11, 1),
                                                           interval(8, 10, 2)}));
    EXPECT_TRUE(grown.needs_evaluation);

    rule shrunk = base;
    // Every entry, limit, used value and interval of a user missing from the first list is
    // dropped; here user 0 goes.
    shrunk.update_users({1}, {0, 1});
    EXPECT_EQ(shrunk.limits, (std::map<int32_t, int32_t>{{1, 3600}}));
    EXPECT_EQ(shrunk.used, (std::map<int32_t, int32_t>{{1, 50}}));
    EXPECT_EQ(shrunk.intervals, (std::vector<time_interval>{interval(9, 11, 1)}));

    rule no_all_users;
    no_all_users.limits.clear();
    // With nothing to copy from, the new user 5 still gets a limit of 3600.
    no_all_users.update_users({5}, {});
    EXPECT_EQ(no_all_users.limits.at(5), 3600);
}

TEST(Rule, CopyConstructionResetsWorkingFieldsAssignmentKeepsThem) {
    rule r = with_links({17});
    r.pending = 5;
    r.charge_stamp = 3;
    r.needs_evaluation = true;
    r.time_left[7] = hours(2);

    // Copy construction keeps the saved fields and the link index (17 is found at 0). It resets
    // pending, charge_stamp and needs_evaluation, while assignment below copies all three.
    const rule copy(r);
    EXPECT_EQ(copy, r);
    EXPECT_EQ(copy.pending, 0u);
    EXPECT_EQ(copy.charge_stamp, 0);
    EXPECT_FALSE(copy.needs_evaluation);
    EXPECT_EQ(copy.find_subrule(17), 0u);

    rule assigned;
    assigned = r;
    EXPECT_EQ(assigned.pending, 5u);
    EXPECT_EQ(assigned.charge_stamp, 3);
    EXPECT_TRUE(assigned.needs_evaluation);

    // duration_for returns the user's time_left entry; user 8 has none and gets one hour.
    EXPECT_EQ(r.duration_for(7), hours(2));
    EXPECT_EQ(r.duration_for(8), hours(1));
}

TEST(Rule, RuleMapRoundTripsAndRejectsHugeCounts) {
    rule_map rules;
    rules[16] = std::make_unique<rule>("Main rule", period_kind::day);
    rules[19] = std::make_unique<rule>("Monday rule", period_kind::week);
    rules[16]->add_subrule(19, 1);
    memory_stream m;
    write_rule_map(m, rules);
    rule_map back = read_rule_map(m);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(*back[16], *rules[16]);
    EXPECT_EQ(*back[19], *rules[19]);

    // Announces about a million rules but supplies only 200 bytes. The reader must fail with
    // decode_error instead of trusting the count.
    memory_stream huge(cat({le32(1 << 20), bytes(200, 0)}));
    EXPECT_THROW(read_rule_map(huge), decode_error);

    // A null entry makes the writer throw invalid_argument before emitting a single byte, so the
    // stream stays empty.
    rules[20] = nullptr;
    memory_stream out;
    EXPECT_THROW(write_rule_map(out, rules), std::invalid_argument);
    EXPECT_TRUE(out.bytes().empty());
}

}  // namespace
