// Registry reads and placeholder expansion of game paths.

#include "client/proxy/game_paths.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Reads each value as if through a buffer of 1024 bytes: 1023 characters plus the NUL fit, so Fits
// comes back whole, while 1024 characters would need 1025, so TooLong reads as "".
TEST(Registry, StringValuesAsThroughAKilobyteBuffer) {
    TempDir dir;
    const std::string long_1023(1023, 'x');
    const std::string long_1024(1024, 'y');
    const std::string file = dir.write("registry",
                                       "[HKEY_LOCAL_MACHINE\\Software\\Test]\n"
                                       "\"Plain\"=\"/opt/games\"\n"
                                       "\"Expand\"=str(2):\"%HOME%\\\\games\"\n"
                                       "\"Number\"=dword:0000000a\n"
                                       "\"Fits\"=\"" +
                                           long_1023 + "\"\n\"TooLong\"=\"" + long_1024 + "\"\n");
    const auto read = [&](const char* key, const char* name) {
        return read_registry_string(platform::RegRoot::local_machine, key, name, file);
    };
    EXPECT_EQ(read("Software\\Test", "Plain"), "/opt/games");
    // Key and value names are matched without regard to letter case.
    EXPECT_EQ(read("software\\test", "plain"), "/opt/games");      // names ignore case
    EXPECT_EQ(read("Software\\Test", "Expand"), "%HOME%\\games");  // never expanded
    // A dword value is not a string, so it reads as "" rather than as its number.
    EXPECT_EQ(read("Software\\Test", "Number"), "");
    EXPECT_EQ(read("Software\\Test", "Fits"), long_1023);  // 1024 bytes with its NUL
    EXPECT_EQ(read("Software\\Test", "TooLong"), "");
    // A missing value, a missing key and a missing file all give "" as well, with no separate
    // error.
    EXPECT_EQ(read("Software\\Test", "Missing"), "");
    EXPECT_EQ(read("Software\\Missing", "Plain"), "");
    EXPECT_EQ(read_registry_string(platform::RegRoot::local_machine, "Software\\Test", "Plain",
                                   (dir.path() / "absent").string()),
              "");
}

// When the file lacks a value, program_files_dir falls back to "C:\\Program Files" while
// windows_dir gives "", and from_registry fills its two fields from the same file.
TEST(Registry, DirectoriesAndFallbacks) {
    TempDir dir;
    const std::string set =
        dir.write("set",
                  "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion]\n"
                  "\"ProgramFilesDir\"=\"/srv/progs\"\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n"
                  "@=\"/opt/pladorn\"\n"
                  "\"WindowsDir\"=\"/srv/win\"\n");
    const std::string empty = dir.write("empty", "; nothing here\n");
    EXPECT_EQ(program_files_dir(set), "/srv/progs");
    EXPECT_EQ(windows_dir(set), "/srv/win");
    EXPECT_EQ(program_files_dir(empty), "C:\\Program Files");
    EXPECT_EQ(windows_dir(empty), "");
    const game_dirs dirs = game_dirs::from_registry(set);
    EXPECT_EQ(dirs.windows, "/srv/win");
    EXPECT_EQ(dirs.program_files, "/srv/progs");
}

// With Windows-style dirs the backslashes stay, while with dirs like "/srv/win" the separators
// after the placeholder become slashes: "%SystemRoot%\\system32\\sol.exe" gives
// "/srv/win/system32/sol.exe".
TEST(GamePaths, PlaceholderExpansion) {
    const game_dirs windows_style{"C:\\WINDOWS", "C:\\Program Files"};
    const game_dirs linux_style{"/srv/win", "/srv/progs"};
    struct Case {
        const char* path;
        const game_dirs& dirs;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"%SystemRoot%\\system32\\sol.exe", windows_style, "C:\\WINDOWS\\system32\\sol.exe"},
        {"%ProgFiles%\\MSN Gaming Zone\\Windows\\zClientm.exe", windows_style,
         "C:\\Program Files\\MSN Gaming Zone\\Windows\\zClientm.exe"},
        {"%SystemRoot%\\system32\\sol.exe", linux_style, "/srv/win/system32/sol.exe"},
        {"%ProgFiles%\\Windows NT\\Pinball\\PINBALL.EXE", linux_style,
         "/srv/progs/Windows NT/Pinball/PINBALL.EXE"},
        // Only the exact placeholder at the very start is replaced.
        {"%systemroot%\\sol.exe", linux_style, "%systemroot%\\sol.exe"},
        {"/x/%SystemRoot%/sol.exe", linux_style, "/x/%SystemRoot%/sol.exe"},
        {"/games/a\\b.exe", linux_style, "/games/a\\b.exe"},
        // An unknown directory expands to nothing rather than to a path under "/".
        {"%SystemRoot%\\system32\\sol.exe", game_dirs{"", "/srv/progs"}, std::nullopt},
    };
    // A path without a leading placeholder comes back unchanged, backslashes included.
    for (const Case& c : cases) EXPECT_EQ(expand_game_path(c.path, c.dirs), c.expected) << c.path;
}

// Checks that paths naming one file match through "..", a symbolic link and repetition, while a
// different name, a name differing only in letter case, or an empty path do not.
TEST(GamePaths, SameFile) {
    TempDir dir;
    const std::string a = dir.write("games/a.exe", "A");
    const std::string b = dir.write("games/b.exe", "B");
    const std::string upper = dir.write("games/A.exe", "other");
    // link.exe points at a.exe, so both paths name the same file.
    fs::create_symlink(a, dir.path() / "link.exe");
    EXPECT_TRUE(same_game_file(a, a));
    EXPECT_TRUE(same_game_file(a, (dir.path() / "games" / ".." / "games" / "a.exe").string()));
    EXPECT_TRUE(same_game_file(a, (dir.path() / "link.exe").string()));
    EXPECT_FALSE(same_game_file(a, b));
    EXPECT_FALSE(same_game_file(a, upper));  // letter case names another file here
    EXPECT_FALSE(same_game_file(a, ""));
    // Paths that do not exist still compare equal once ".." is resolved by name alone.
    EXPECT_TRUE(same_game_file("/gone/x/../y.exe", "/gone/y.exe"));
}

}  // namespace
