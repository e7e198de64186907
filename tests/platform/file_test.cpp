// Whether only a given user (and root) can change what a path names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/file.h"
#include "temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(OnlyOwnerCanChange, FollowsTheWayFolderByFolderAndLinkByLink) {
    TempDir dir;  // the user's own, in the sticky temporary folder
    const uid_t me = ::geteuid();
    const std::string game = dir.write("game", "GAME");
    ::chmod(game.c_str(), 0755);
    fs::create_directories(dir.file("open"));
    ::chmod(dir.file("open").c_str(), 0777);
    const std::string in_open = dir.write("open/game", "GAME");
    fs::create_directories(dir.file("sticky"));
    ::chmod(dir.file("sticky").c_str(), 01777);
    const std::string in_sticky = dir.write("sticky/game", "GAME");
    const std::string shared = dir.write("shared", "GAME");
    ::chmod(shared.c_str(), 0666);
    fs::create_symlink(game, dir.file("link"));
    fs::create_symlink(in_open, dir.file("link-to-open"));
    fs::create_symlink("../game", dir.file("open/link-back"));

    struct path_case {
        std::string path;
        bool held;
    };
    const path_case cases[] = {
        {game, true},
        {dir.file("open/../game"), true},
        {dir.file("link"), true},
        {in_sticky, true},
        // Anybody may replace an entry of a folder that others may write to.
        {in_open, false},
        {dir.file("link-to-open"), false},
        {dir.file("open/link-back"), false},
        {shared, false},
        {dir.file("missing"), false},
        {"relative/game", false},
        {"", false},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(only_owner_can_change(c.path, me), c.held);
    }
    // Files of the user's own are held by nobody else but root.
    if (me != 0) {
        EXPECT_FALSE(only_owner_can_change(game, me + 1));
    } else {
        EXPECT_TRUE(only_owner_can_change(game, 12345));  // root's file: root alone changes it
        ASSERT_EQ(::chown(game.c_str(), 12345, 12345), 0);
        EXPECT_FALSE(only_owner_can_change(game, 0));
        EXPECT_TRUE(only_owner_can_change(game, 12345));
    }
}

}  // namespace
}  // namespace platform
