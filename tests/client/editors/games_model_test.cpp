// The games page's decisions without the toolkit: which files may become games, the rows of
// the list, and the record a Save sends.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "client/editors/games_model.h"
#include "temp_dir.h"

namespace {

TEST(GamesModel, OwnProgramsAreRefusedByWholeBaseNameInAnyCase) {
    const struct {
        const char* path;
        bool own;
    } cases[] = {
        {"C:\\Games\\PDSERVER.EXE", true},
        {"/opt/x/Pladorn.exe", true},
        {"/usr/sbin/pdserver-kestrin", true},
        {"pdserver-Kestrin.bin", true},
        {"/usr/bin/pladorn", true},
        {"/games/pdserver-old.exe", false},
        {"/games/pladorn2", false},
        {"/pladorn/game.exe", false},  // the folder plays no part
        {"/games/xpdserver.exe", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_program(c.path), c.own) << c.path;
}

TEST(GamesModel, BaseNameDropsFolderAndLastExtension) {
    EXPECT_EQ(game_base_name("/a/b/sol.exe"), "sol");
    EXPECT_EQ(game_base_name("C:\\WINDOWS\\system32\\sol.exe"), "sol");
    EXPECT_EQ(game_base_name("/a/b.c/game.tar.gz"), "game.tar");
    EXPECT_EQ(game_base_name("/a/.hidden"), ".hidden");
    EXPECT_EQ(game_base_name("plain"), "plain");
}

TEST(GamesModel, ALinkToOurProgramIsRefusedUnderAnyName) {
    TempDir dir;
    const std::string server = dir.write("bin/pdserver-kestrin", "server");
    const fs::path link = dir.path() / "innocent-game";
    fs::create_symlink(server, link);
    EXPECT_TRUE(is_own_program(link.string()));
}

TEST(GamesModel, OnlyRegularExecutableFilesMayBeChosen) {
    TempDir dir;
    const std::string game = dir.write("game", "#!/bin/sh\n");
    ::chmod(game.c_str(), 0755);
    const std::string text = dir.write("readme.txt", "text");
    ::chmod(text.c_str(), 0644);
    const std::string ours = dir.write("Pladorn.exe", "client");
    ::chmod(ours.c_str(), 0755);
    EXPECT_EQ(check_chosen_file(game), chosen_file_check::ok);
    EXPECT_EQ(check_chosen_file(text), chosen_file_check::not_executable);
    EXPECT_EQ(check_chosen_file(dir.path().string()), chosen_file_check::not_executable);
    EXPECT_EQ(check_chosen_file((dir.path() / "missing").string()),
              chosen_file_check::not_executable);
    EXPECT_EQ(check_chosen_file(ours), chosen_file_check::own_program);
}

TEST(GamesModel, RowsFollowIdsAndTheSelectionMayNameNoRow) {
    program_map programs;
    programs[20].name = "Later";
    programs[20].paths = {"/b", "/c"};
    programs[16].name = "First";  // no path: an empty cell
    games_list list;
    list.fill(programs);
    ASSERT_EQ(list.rows().size(), 2u);
    EXPECT_EQ(list.rows()[0].id, 16);
    EXPECT_EQ(list.rows()[0].path, "");
    EXPECT_EQ(list.rows()[1].path, "/b");
    EXPECT_EQ(list.selected_id(), 16);
    list.select(1);
    EXPECT_EQ(list.selected_id(), 20);
    list.select(2);
    EXPECT_EQ(list.selected_id(), std::nullopt);
    list.select(-1);
    EXPECT_EQ(list.selected_id(), std::nullopt);
}

TEST(GamesModel, SaveLeavesExactlyOnePath) {
    program cached;
    cached.name = "Old";
    cached.paths = {"/games/one", "/copies/two", "/copies/three"};
    cached.size = 1234;
    cached.checksum = 0xabcdef;
    cached.rule_id = 31;
    const program saved = edited_program(cached, "New", "/games/new");
    EXPECT_EQ(saved.name, "New");
    EXPECT_EQ(saved.paths, std::vector<std::string>{"/games/new"});
    EXPECT_EQ(saved.size, 1234u);
    EXPECT_EQ(saved.checksum, 0xabcdefu);
    EXPECT_EQ(saved.rule_id, 31);
}

}  // namespace
