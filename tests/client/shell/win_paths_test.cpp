// Registry reads, placeholder expansion and adding a game by path against a scripted server.

#include "client/shell/win_paths.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/shell/core_client.h"
#include "common/record_io.h"
#include "fake_server.h"

namespace fs = std::filesystem;

namespace {

// Appends `b` to a copy of `a`, so the shared reload steps can be followed by each test's own
// script. The left list is taken by value, so the caller's list is never changed.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A temporary directory removed with everything in it.
class TempDir {
  public:
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable string and
    // its data() is passed. A failure throws, so no test runs with a directory that was never
    // made.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "pladorn-client-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Uses the error_code overload of remove_all, so a cleanup failure is ignored instead of
    // throwing from a destructor.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Creates any missing parent directories first, so nested names such as "games/a.exe" work.
    // Returns the full path as a string, ready to pass to the functions under test.
    std::string write(const std::string& name, const std::string& contents) const {
        const fs::path p = path_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << contents;
        return p.string();
    }

  private:
    fs::path path_;
};

// The two long values bracket the buffer size. 1023 characters plus the NUL fill 1024 bytes
// exactly. "TooLong" needs 1025 bytes and reads back empty. Non-string values, unknown names,
// unknown keys and a missing file all read back empty too.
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
    // Every read uses the local-machine root and the same file; only the key and value names
    // change between checks.
    const auto read = [&](const char* key, const char* name) {
        return read_registry_string(platform::RegRoot::local_machine, key, name, file);
    };
    EXPECT_EQ(read("Software\\Test", "Plain"), "/opt/games");
    EXPECT_EQ(read("software\\test", "plain"), "/opt/games");      // names ignore case
    EXPECT_EQ(read("Software\\Test", "Expand"), "%HOME%\\games");  // never expanded
    EXPECT_EQ(read("Software\\Test", "Number"), "");
    EXPECT_EQ(read("Software\\Test", "Fits"), long_1023);  // 1024 bytes with its NUL
    EXPECT_EQ(read("Software\\Test", "TooLong"), "");
    EXPECT_EQ(read("Software\\Test", "Missing"), "");
    EXPECT_EQ(read("Software\\Missing", "Plain"), "");
    // A registry file that does not exist gives an empty string, not an error.
    EXPECT_EQ(read_registry_string(platform::RegRoot::local_machine, "Software\\Test", "Plain",
                                   (dir.path() / "absent").string()),
              "");
}

// "WindowsDir" is read from the Software\Pladorn key and "ProgramFilesDir" from the CurrentVersion
// key. The "empty" file holds only a comment line. With it, Program Files falls back to a fixed
// path, while the Windows directory falls back to an empty string.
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
    // from_registry fills both fields from the same file, so they must agree with the two single
    // reads above.
    const game_dirs dirs = game_dirs::from_registry(set);
    EXPECT_EQ(dirs.windows, "/srv/win");
    EXPECT_EQ(dirs.program_files, "/srv/progs");
}

// With backslash-style directories, the rest of the path is appended unchanged. With slash-style
// directories, its backslashes become slashes, so "\system32\sol.exe" under "/srv/win" gives
// "/srv/win/system32/sol.exe". A path with no leading placeholder is returned as given,
// backslashes included.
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
    // Streaming `c.path` labels any failure with the input that caused it.
    for (const Case& c : cases) EXPECT_EQ(expand_game_path(c.path, c.dirs), c.expected) << c.path;
}

TEST(GamePaths, SameFile) {
    TempDir dir;
    const std::string a = dir.write("games/a.exe", "A");
    const std::string b = dir.write("games/b.exe", "B");
    const std::string upper = dir.write("games/A.exe", "other");
    // The link points at `a`, so both names must resolve to the same file.
    fs::create_symlink(a, dir.path() / "link.exe");
    EXPECT_TRUE(same_game_file(a, a));
    EXPECT_TRUE(same_game_file(a, (dir.path() / "games" / ".." / "games" / "a.exe").string()));
    EXPECT_TRUE(same_game_file(a, (dir.path() / "link.exe").string()));
    EXPECT_FALSE(same_game_file(a, b));
    EXPECT_FALSE(same_game_file(a, upper));  // letter case names another file here
    // An empty path never matches.
    EXPECT_FALSE(same_game_file(a, ""));
    // Neither path exists, yet they still match once "x/.." is folded away, so the comparison does
    // not need the file to be on disk.
    EXPECT_TRUE(same_game_file("/gone/x/../y.exe", "/gone/y.exe"));
}

// ---- Adding a game by path ------------------------------------------------------------------

program listed(const std::string& path, int32_t rule_id) {
    // Builds a program the server already lists, with one path and the given rule id. The
    // duplicate tests add more paths to it afterwards.
    program p;
    p.name = "listed";
    p.add_path(path);
    p.rule_id = rule_id;
    return p;
}

// The rule every add is expected to send: an empty first argument, a day period, this name, a
// first limit and nothing used. The scripts compare its serialised bytes exactly, so any change
// here must match what the client sends.
rule program_rule() {
    rule r("", period_kind::day);
    r.name = "Program rule";
    r.limits[0] = 315'360'000;
    r.used[0] = 0;
    return r;
}

// These helpers serialise a value with the common record writers, giving the exact bytes that a
// scripted request or reply carries.
std::string rule_bytes(const rule& r) {
    return bytes([&](mstream& s) { write_rule(s, r); });
}

std::string program_bytes(const program& p) {
    return bytes([&](mstream& s) { write_program(s, p); });
}

std::string map_bytes(const program_map& m) {
    return bytes([&](mstream& s) { write_program_map(s, m); });
}

std::string link_bytes(int32_t id, int32_t factor) {
    return bytes([&](mstream& s) { write_subrule_link(s, subrule_link{id, factor}); });
}

class AddGame : public ::testing::Test {
  protected:
    // The game file sits where "%SystemRoot%\system32\sol.exe" expands under these directories.
    // `sent` is what the client should send. `stored` is the server's reply, which differs by size
    // 9 (the length of "solitaire") and a checksum. The tests can then tell whether the reply or
    // the request was kept.
    AddGame() {
        exe = dir.write("win/system32/sol.exe", "solitaire");
        dirs = game_dirs{(dir.path() / "win").string(), (dir.path() / "progs").string()};
        sent.name = "Solitaire";
        sent.add_path(exe);
        sent.rule_id = 40;
        stored = sent;
        stored.size = 9;
        stored.checksum = 0xABCD;
    }
    TempDir dir;
    std::string exe;
    game_dirs dirs;
    program sent;
    program stored;
};

// Traced order: add rule gets id 40, rule 40 is read back, rule 40 joins locker group 0, subrule
// 16 with factor 1 is linked to rule 40, add prog gets id 16, and program 16 is read back.
TEST_F(AddGame, SendsRuleGroupLinkAndProgramInOrder) {
    rule linked = program_rule();
    linked.add_subrule(16, 1);
    // No programs: the cache is complete from the start, so the list costs no request.
    ScriptedSession session(reload_steps(0, 10, 1, 1) +
                            std::vector<Step>{
                                ok(request("add rule") + rule_bytes(program_rule()), i32(40)),
                                ok(request_ids("get rule", {40}), rule_bytes(program_rule())),
                                ok(request_ids("add locker to group", {0, 40})),
                                ok(request_ids("add subrule", {40}) + link_bytes(16, 1)),
                                ok(request("add prog") + program_bytes(sent), i32(16)),
                                ok(request_ids("get prog", {16}), program_bytes(stored)),
                            });
    CoreClient& client = session.start();
    EXPECT_EQ(add_game_by_path(client, "%SystemRoot%\\system32\\sol.exe", "Solitaire", dirs),
              add_game_result::added);
    // The cache holds the program as the server returned it, not as it was sent. Rule 40 also
    // carries the subrule link that was added.
    EXPECT_EQ(client.programs().at(16), stored);
    EXPECT_EQ(*client.rules().at(40), linked);
    EXPECT_EQ(session.finish(), "");
}

// After the reload, the only request is the full program list. Every case below is decided on the
// client, so no add request is ever sent.
TEST_F(AddGame, MissingFilesAndDuplicatesSendNothingMore) {
    const std::string second_path = dir.write("copies/sol.exe", "solitaire");
    program with_copy = listed((dir.path() / "other.exe").string(), 41);
    with_copy.add_path(second_path);
    const program_map all{{16, listed(exe, 40)}, {17, with_copy}};
    ScriptedSession session(reload_steps(2, 10, 1, 1) +
                            std::vector<Step>{
                                ok(request("get all progs"), map_bytes(all)),
                            });
    CoreClient& client = session.start();
    const struct {
        std::string path;
        add_game_result expected;
    } cases[] = {
        {(dir.path() / "win").string(), add_game_result::file_missing},  // a directory
        {"%systemroot%\\system32\\sol.exe", add_game_result::file_missing},
        {(dir.path() / "absent.exe").string(), add_game_result::file_missing},
        {exe, add_game_result::already_added},
        {(dir.path() / "win" / "system32" / ".." / "system32" / "sol.exe").string(),
         add_game_result::already_added},
    };
    // The lower-case placeholder is not replaced, so it names no file. The ".." path resolves to
    // `exe` and counts as a duplicate.
    for (const auto& c : cases)
        EXPECT_EQ(add_game_by_path(client, c.path, "x", dirs), c.expected) << c.path;
    EXPECT_EQ(session.finish(), "");
}

TEST_F(AddGame, SecondPathOfAProgramIsNotADuplicate) {
    program with_copy = listed((dir.path() / "other.exe").string(), 41);
    with_copy.add_path(exe);
    program mine = sent;
    // Rule id 42 is the id the server hands back for the new rule below, so the program sent
    // carries it.
    mine.rule_id = 42;
    ScriptedSession session(reload_steps(1, 10, 1, 1) +
                            std::vector<Step>{
                                ok(request("get all progs"), map_bytes({{16, with_copy}})),
                                ok(request("add rule") + rule_bytes(program_rule()), i32(42)),
                                ok(request_ids("get rule", {42}), rule_bytes(program_rule())),
                                ok(request_ids("add locker to group", {0, 42})),
                                ok(request_ids("add subrule", {42}) + link_bytes(16, 1)),
                                ok(request("add prog") + program_bytes(mine), i32(17)),
                                ok(request_ids("get prog", {17}), program_bytes(mine)),
                            });
    CoreClient& client = session.start();
    // `exe` is only the second path of program 16, yet the add goes ahead and the program gets id
    // 17.
    EXPECT_EQ(add_game_by_path(client, exe, "Solitaire", dirs), add_game_result::added);
    EXPECT_EQ(session.finish(), "");
}

// A refused request ends the adding at once and removes the rule already made.
TEST_F(AddGame, RefusedProgramRemovesTheOrphanRule) {
    ScriptedSession session(reload_steps(0, 10, 1, 1) +
                            std::vector<Step>{
                                ok(request("add rule") + rule_bytes(program_rule()), i32(40)),
                                ok(request_ids("get rule", {40}), rule_bytes(program_rule())),
                                ok(request_ids("add locker to group", {0, 40})),
                                ok(request_ids("add subrule", {40}) + link_bytes(16, 1)),
                                refuse(request("add prog") + program_bytes(sent), 1),
                                ok(request_ids("del rule", {40})),
                            });
    CoreClient& client = session.start();
    // After "add prog" is refused, the script expects "del rule" for 40. Both caches end without
    // the rule and the program.
    EXPECT_EQ(add_game_by_path(client, exe, "Solitaire", dirs), add_game_result::server_error);
    EXPECT_EQ(client.rules().count(40), 0u);
    EXPECT_TRUE(client.programs().empty());
    EXPECT_EQ(session.finish(), "");
}

TEST_F(AddGame, RefusedGroupStopsBeforeTheLink) {
    ScriptedSession session(reload_steps(0, 10, 1, 1) +
                            std::vector<Step>{
                                ok(request("add rule") + rule_bytes(program_rule()), i32(40)),
                                ok(request_ids("get rule", {40}), rule_bytes(program_rule())),
                                refuse(request_ids("add locker to group", {0, 40}), 1),
                                ok(request_ids("del rule", {40})),
                            });
    CoreClient& client = session.start();
    // The refusal at the group step is followed only by deleting rule 40. No subrule link and no
    // program request are sent.
    EXPECT_EQ(add_game_by_path(client, exe, "Solitaire", dirs), add_game_result::server_error);
    EXPECT_EQ(session.finish(), "");
}

TEST_F(AddGame, RefusedRuleOrUnknownListAddsNothing) {
    ScriptedSession session(reload_steps(0, 10, 1, 1) +
                            std::vector<Step>{
                                refuse(request("add rule") + rule_bytes(program_rule()), 1),
                            });
    CoreClient& client = session.start();
    // A refused "add rule" leaves nothing to undo, so the script ends there.
    EXPECT_EQ(add_game_by_path(client, exe, "Solitaire", dirs), add_game_result::server_error);
    EXPECT_EQ(session.finish(), "");

    // Without the list of programs a duplicate cannot be ruled out.
    ScriptedSession refused(std::vector<Step>{
        refuse(request("get progs count"), 1),
        ok(request("get rules count"), i32(10)),
        ok(request("get programgroups count"), i32(0)),
        ok(request("get lockergroups count"), i32(0)),
        refuse(request("get all progs"), 1),
    });
    // The progs count is refused but the other counts are still asked. The program list is then
    // requested and refused, and no add follows.
    EXPECT_EQ(add_game_by_path(refused.start(), exe, "Solitaire", dirs),
              add_game_result::server_error);
    EXPECT_EQ(refused.finish(), "");
}

}  // namespace
