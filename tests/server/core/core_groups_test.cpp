// Program group and locker group operations, with their fallbacks to the root groups.

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace {

using id_set = std::set<std::int32_t>;

// Each test gets a fresh core over its own fakes. pg and lg read through at(), so a missing id
// ends the test with an exception instead of inserting a group.
class CoreGroups : public ::testing::Test {
  protected:
    program_group pgroup(const std::string& name, id_set groups = {}, id_set programs = {}) {
        program_group g;
        g.name = name;
        g.groups = std::move(groups);
        g.programs = std::move(programs);
        return g;
    }
    locker_group lgroup(const std::string& name, id_set rules = {}, id_set groups = {}) {
        locker_group g;
        g.name = name;
        g.rules = std::move(rules);
        g.groups = std::move(groups);
        return g;
    }
    const program_group& pg(std::int32_t id) { return core->program_group_map.at(id); }
    const locker_group& lg(std::int32_t id) { return core->locker_group_map.at(id); }

    fake_core_services fakes;
    // This must stay declared after fakes, because members initialise in declaration order and
    // make_core reads fakes.
    std::unique_ptr<zr_core> core = fakes.make_core();
};

// Parent 999 does not exist, so the group is listed under root 0. A child added under an existing
// group is listed there and not at the root.
TEST_F(CoreGroups, AddUnderAMissingParentFallsBackToTheRoot) {
    const std::int32_t id = core->add_program_group(999, pgroup("g", {}, {20}));
    // Ids on a fresh core begin at 16.
    EXPECT_EQ(id, 16);
    EXPECT_EQ(pg(16).name, "g");
    EXPECT_EQ(pg(16).programs, id_set{20});
    EXPECT_EQ(pg(0).groups, id_set{16});

    const std::int32_t child = core->add_program_group(16, pgroup("child"));
    EXPECT_EQ(pg(16).groups, id_set{child});
    EXPECT_EQ(pg(0).groups, id_set{16});

    // The locker root does not exist yet: it is created on first use.
    const std::int32_t lid = core->add_locker_group(7, lgroup("l"));
    // lg(0) would throw here had the add not created the locker root.
    EXPECT_EQ(lg(0).groups, id_set{lid});
}

TEST_F(CoreGroups, ParentNamingTheNewIdMeansTheRoot) {
    // The next id is 16: a group added "under 16" must not list itself.
    const std::int32_t id = core->add_program_group(16, pgroup("g"));
    // The id handed out equals the parent that was passed, so the group goes under the root and
    // its own group list stays empty.
    EXPECT_EQ(id, 16);
    EXPECT_TRUE(pg(id).groups.empty());
    EXPECT_EQ(pg(0).groups, id_set{id});
    const std::int32_t lid = core->add_locker_group(16, lgroup("l"));
    EXPECT_TRUE(lg(lid).groups.empty());
    EXPECT_EQ(lg(0).groups, id_set{lid});
}

// Group 77 does not exist, so each member lands in the matching root and no group 77 is created.
TEST_F(CoreGroups, AddMemberToAMissingGroupUsesTheRoot) {
    core->add_locker_to_group(77, 16);
    EXPECT_EQ(lg(0).rules, id_set{16});
    core->add_program_to_group(77, 20);
    EXPECT_EQ(pg(0).programs, id_set{20});
    EXPECT_EQ(core->locker_group_map.count(77), 0u);
    EXPECT_EQ(core->program_group_map.count(77), 0u);
}

// A program falls back to the root only when no remaining group lists it. Removing 21 from a
// leaves the root empty, since b still lists 21. Removing 20 leaves 20 in no group, so the root
// gets it.
TEST_F(CoreGroups, RemovingFromTheLastGroupFallsBackToTheRoot) {
    const std::int32_t a = core->add_program_group(0, pgroup("a", {}, {20, 21}));
    const std::int32_t b = core->add_program_group(0, pgroup("b", {}, {21}));
    core->delete_program_from_group(a, 21);  // still in b
    EXPECT_EQ(pg(0).programs, id_set{});
    core->delete_program_from_group(a, 20);  // in no group now
    EXPECT_EQ(pg(0).programs, id_set{20});
    // An unlisted member and an absent group (404) both leave every list as it was, so b still
    // holds 21.
    core->delete_program_from_group(b, 99);  // not listed: nothing
    core->delete_program_from_group(404, 21);
    EXPECT_EQ(pg(b).programs, id_set{21});

    // Rule 30 sits in only one locker group, so removing it there puts it in the locker root.
    const std::int32_t l = core->add_locker_group(0, lgroup("l", {30}));
    core->delete_locker_from_group(l, 30);
    EXPECT_EQ(lg(0).rules, id_set{30});
}

// A missing target, a source that does not list the member, or a move into the same group each
// leave the lists unchanged.
TEST_F(CoreGroups, MovesNeedBothGroupsAndTheMember) {
    const std::int32_t a = core->add_program_group(0, pgroup("a", {}, {20}));
    const std::int32_t b = core->add_program_group(0, pgroup("b"));
    core->move_program_to_group(a, 404, 20);  // missing target
    core->move_program_to_group(b, a, 20);    // source does not list it
    EXPECT_EQ(pg(a).programs, id_set{20});
    EXPECT_EQ(pg(b).programs, id_set{});
    core->move_program_to_group(a, a, 20);  // same group
    EXPECT_EQ(pg(a).programs, id_set{20});
    core->move_program_to_group(a, b, 20);
    EXPECT_EQ(pg(a).programs, id_set{});
    EXPECT_EQ(pg(b).programs, id_set{20});

    // The arguments are source, target and the group to move: b leaves root 0 and is listed under
    // a, so the root keeps only a.
    core->move_program_group_to_group(0, a, b);
    EXPECT_EQ(pg(0).groups, id_set{a});
    EXPECT_EQ(pg(a).groups, id_set{b});

    const std::int32_t la = core->add_locker_group(0, lgroup("la", {30}));
    const std::int32_t lb = core->add_locker_group(0, lgroup("lb"));
    // Rule 30 moves from la to lb. Then lb moves from the root into la, leaving la as the root's
    // only child.
    core->move_locker_to_group(la, lb, 30);
    core->move_locker_group_to_group(0, la, lb);
    EXPECT_EQ(lg(lb).rules, id_set{30});
    EXPECT_EQ(lg(la).groups, id_set{lb});
    EXPECT_EQ(lg(0).groups, id_set{la});
}

// Setting an absent id creates nothing. Setting an existing id replaces the whole record, spare
// included.
TEST_F(CoreGroups, SetAndFindTouchOnlyExistingGroups) {
    program_group replacement = pgroup("new", {1}, {2});
    replacement.spare = 42;
    core->set_program_group(404, replacement);
    EXPECT_EQ(core->find_program_group(404), core->program_group_map.end());
    const std::int32_t id = core->add_program_group(0, pgroup("old"));
    core->set_program_group(id, replacement);
    auto it = core->find_program_group(id);
    ASSERT_NE(it, core->program_group_map.end());
    EXPECT_EQ(it->second.name, "new");
    EXPECT_EQ(it->second.spare, 42);

    core->set_locker_group(404, lgroup("x"));
    EXPECT_EQ(core->find_locker_group(404), core->locker_group_map.end());
    // Neither set_locker_group nor find_locker_group creates the locker root, which a fresh core
    // lacks.
    EXPECT_EQ(core->locker_group_map.count(0), 0u);  // find creates nothing
}

// Deleting gone also deletes sub. Programs 20 and 22 are then listed by no group and go to the
// root. 21 stays only in keep, and the root's group list drops gone.
TEST_F(CoreGroups, DeletedProgramGroupsReleaseOnlyUnlistedPrograms) {
    const std::int32_t keep = core->add_program_group(0, pgroup("keep", {}, {21}));
    const std::int32_t gone = core->add_program_group(0, pgroup("gone", {}, {20, 21}));
    const std::int32_t sub = core->add_program_group(gone, pgroup("sub", {}, {22}));
    core->delete_program_group(gone);
    EXPECT_EQ(core->program_group_map.count(gone), 0u);
    EXPECT_EQ(core->program_group_map.count(sub), 0u);
    EXPECT_EQ(pg(0).programs, (id_set{20, 22}));
    EXPECT_EQ(pg(0).groups, id_set{keep});
    EXPECT_EQ(pg(keep).programs, id_set{21});
}

// Unlike programs, rule 30 goes to the root even though other still lists it, so the root receives
// 30, 31 and 32.
TEST_F(CoreGroups, DeletedLockerGroupsAlwaysGiveTheirRulesToTheRoot) {
    const std::int32_t other = core->add_locker_group(0, lgroup("other", {30}));
    const std::int32_t gone = core->add_locker_group(0, lgroup("gone", {30, 31}));
    const std::int32_t sub = core->add_locker_group(gone, lgroup("sub", {32}));
    core->delete_locker_group(gone);
    EXPECT_EQ(core->locker_group_map.count(sub), 0u);
    EXPECT_EQ(lg(0).rules, (id_set{30, 31, 32}));
    EXPECT_EQ(lg(0).groups, id_set{other});
    EXPECT_EQ(lg(other).rules, id_set{30});
}

TEST_F(CoreGroups, GroupsThatListThemselvesOrEachOtherAreDeletedOnce) {
    const std::int32_t self = core->add_program_group(0, pgroup("self", {}, {20}));
    // Makes the group list itself. The delete must still finish and remove it once.
    core->program_group_map.at(self).groups.insert(self);
    core->delete_program_group(self);
    EXPECT_EQ(core->program_group_map.count(self), 0u);
    EXPECT_EQ(pg(0).programs, id_set{20});

    const std::int32_t a = core->add_locker_group(0, lgroup("a", {30}));
    // b is added under a and also lists a, so each lists the other. Deleting b therefore deletes a
    // too, and the root's group list ends empty.
    const std::int32_t b = core->add_locker_group(a, lgroup("b", {31}, {a}));
    core->delete_locker_group(b);
    EXPECT_EQ(core->locker_group_map.count(a), 0u);
    EXPECT_EQ(core->locker_group_map.count(b), 0u);
    EXPECT_EQ(lg(0).rules, (id_set{30, 31}));
    EXPECT_EQ(lg(0).groups, id_set{});
}

TEST_F(CoreGroups, DeepAndWideGroupTreesDeleteWithoutBlowingUp) {
    // A long chain (deep) where every group also lists every earlier one (wide): each group is
    // visited once, and the walk needs no call stack per level.
    std::int32_t parent = 0;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 20000; ++i) {
        parent = core->add_program_group(parent, pgroup("g", {}, {i}));
        ids.push_back(parent);
    }
    // The first 49 links gain extra entries pointing back to every earlier group. The walk must
    // skip groups it has already removed.
    for (std::size_t i = 1; i < 50; ++i)
        core->program_group_map.at(ids[i]).groups.insert(ids.begin(), ids.begin() + i);
    core->delete_program_group(ids.front());
    // All 20000 groups are gone, leaving only the root, which now holds each group's single
    // program.
    EXPECT_EQ(core->program_group_map.size(), 1u);
    EXPECT_EQ(pg(0).programs.size(), 20000u);
}

TEST_F(CoreGroups, DeletingAMissingGroupOnlyTouchesTheRoot) {
    // Starts with no locker root at all. Deleting an absent group creates an empty root and
    // nothing else.
    core->locker_group_map.clear();
    core->delete_locker_group(55);
    ASSERT_EQ(core->locker_group_map.size(), 1u);
    EXPECT_TRUE(lg(0).groups.empty());
    core->delete_program_group(55);
    EXPECT_EQ(core->program_group_map.size(), 1u);
}

TEST_F(CoreGroups, DeletingTheRootRemovesItUntilNextUse) {
    const std::int32_t sub = core->add_program_group(0, pgroup("sub"));
    // Deleting root 0 removes it along with its subgroup. The next add to a missing group creates
    // the root again.
    core->delete_program_group(0);
    EXPECT_TRUE(core->program_group_map.empty());
    EXPECT_EQ(core->find_program_group(sub), core->program_group_map.end());
    core->add_program_to_group(404, 20);
    EXPECT_EQ(pg(0).programs, id_set{20});
}

}  // namespace
