// The games page's decisions without the toolkit: which files may become games, the rows of
// the list, the record a Save sends, and what the user is told when the server does not make a
// change (against a scripted server).
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "client/editors/games_model.h"
#include "client/proxy/core_client.h"
#include "fake_server.h"
#include "temp_dir.h"

namespace {

// Each row pairs a path with whether is_own_program must count it as one of our own programs. The
// expected answers show the whole base name is matched, in any case, with or without an extension:
// "pdserver-old", "pladorn2" and "xpdserver" differ from the own names and are not refused. A
// folder named like an own program counts for nothing, and an empty path is not own.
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
    // Streaming the path names the failing row in the test output.
    for (const auto& c : cases) EXPECT_EQ(is_own_program(c.path), c.own) << c.path;
}

// The base name is the text after the last slash or backslash, with only its last dot-suffix
// dropped. A dot in a folder ("b.c") is ignored, and a name whose only dot leads it (".hidden")
// keeps it.
TEST(GamesModel, BaseNameDropsFolderAndLastExtension) {
    EXPECT_EQ(game_base_name("/a/b/sol.exe"), "sol");
    EXPECT_EQ(game_base_name("C:\\WINDOWS\\system32\\sol.exe"), "sol");
    EXPECT_EQ(game_base_name("/a/b.c/game.tar.gz"), "game.tar");
    EXPECT_EQ(game_base_name("/a/.hidden"), ".hidden");
    EXPECT_EQ(game_base_name("plain"), "plain");
}

// The link's own name is harmless, yet it is refused, so the check looks at the file the link
// leads to.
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
    // Only a regular file with execute permission passes. A 0644 text, a folder and a missing path
    // all give not_executable, and an executable with an own program's name gives own_program.
    EXPECT_EQ(check_chosen_file(game), chosen_file_check::ok);
    EXPECT_EQ(check_chosen_file(text), chosen_file_check::not_executable);
    EXPECT_EQ(check_chosen_file(dir.path().string()), chosen_file_check::not_executable);
    EXPECT_EQ(check_chosen_file((dir.path() / "missing").string()),
              chosen_file_check::not_executable);
    EXPECT_EQ(check_chosen_file(ours), chosen_file_check::own_program);
}

// The rows come in id order, 16 before 20, whatever order the map was filled in. A row shows the
// first of its program's paths, or an empty text when there is none. A fresh fill selects row 0,
// and an index past the last row (2 of 2) or a negative one selects no id.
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

// edited_program takes the new name and replaces the whole path list with the one path chosen, so
// the two copies' paths are dropped. Size, checksum and rule id are kept from the cached record.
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

// Each cause of a Save or a Remove that the server did not make. A refusal 4 is either a change
// not stored or a program that is gone: the page asks the server which.
TEST(GamesModel, EachCauseOfAFailedChangeHasItsMessage) {
    // The stored record differs from the edited one by its name only, so a "get prog" answer with
    // it means the change was not stored.
    program stored;
    stored.name = "sol";
    stored.add_path("/games/sol");
    const program edited = edited_program(stored, "Solitaire", "/games/sol");
    // The exact bytes the scripted server expects: "set prog" carries the id followed by the
    // edited record, while "del prog" and "get prog" carry the id alone.
    const std::string set = request_ids("set prog", {16}) + program_bytes(edited);
    const std::string del = request_ids("del prog", {16});
    const std::string get = request_ids("get prog", {16});
    const std::string saved = "The server did not save this program.\n";
    const std::string removed = "The server did not remove this program.\n";
    const std::string no_answer =
        "The server did not answer, so the change may or may not have been stored.";
    const struct {
        const char* name;
        bool remove;
        std::vector<Step> steps;
        change_failure cause;
        std::string message;
    } cases[] = {
        {"NotStored",
         false,
         {refuse(set, 4), ok(get, program_bytes(stored))},
         change_failure::not_stored,
         saved + "Nothing was changed. Perhaps the server could not write its database: is its "
                 "disk full?"},
        {"Gone",
         false,
         {refuse(set, 4), refuse(get, 4)},
         change_failure::not_found,
         saved + "The server no longer has it: it may have been removed meanwhile."},
        {"NotLoggedIn",
         false,
         {refuse(set, 1)},
         change_failure::not_logged_in,
         saved + "The administrator is not logged in: log in and try again."},
        {"NoAnswer", false, {Step{set, "", true}}, change_failure::no_answer, no_answer},
        {"NoAnswerToTheQuestion",
         false,
         {refuse(set, 4), Step{get, "", true}},
         change_failure::no_answer,
         no_answer},
        {"RemoveNotStored",
         true,
         {refuse(del, 4), ok(get, program_bytes(stored))},
         change_failure::not_stored,
         removed + "Nothing was changed. Perhaps the server could not write its database: is its "
                   "disk full?"},
        {"RemoveGone",
         true,
         {refuse(del, 4), refuse(get, 4)},
         change_failure::not_found,
         removed + "The server no longer has it: it may have been removed meanwhile."},
    };
    // Each case starts a new scripted session. A step made with true as its third field and no
    // answer text stands for a request the server leaves unanswered. A refusal 1 or an unanswered
    // request ends the exchange, while a refusal 4 is followed by the "get prog" question.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One program, cached by the list's fetch.
        std::vector<Step> script = reload_steps(1, 0, 0, 0);
        script.push_back(ok(request("get all progs"), bytes([&](mstream& s) {
                                write_program_map(s, {{16, stored}});
                            })));
        // The scripted server expects the requests in exactly this order: the opening, the fetch,
        // then the case's own steps.
        ScriptedSession session(script + c.steps);
        CoreClient& core = session.start();
        ASSERT_EQ(core.get_all_progs().size(), 1u);
        // A change the server did not make comes back as a failed_change holding both the cause
        // and the text shown to the user.
        const std::optional<failed_change> failed =
            c.remove ? remove_game(core, 16) : save_game(core, 16, edited);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->cause, c.cause);
        EXPECT_EQ(failed->message, c.message);
        // When the program turned out to be gone, the cached list is dropped, so program_count
        // reads -1 until the next whole fetch.
        if (c.cause == change_failure::not_found) {
            EXPECT_EQ(core.program_count(), -1) << "the list is fetched whole again";
        }
        // An empty text from finish means the client sent the scripted requests and no others.
        EXPECT_EQ(session.finish(), "");
    }
}

// The third field of the failure marks a rule that was made for the new program and left on the
// server. With it set, the message says so in place of "Nothing was changed." and keeps the hint
// about the disk.
TEST(GamesModel, AFailedAdditionSaysWhetherItsRuleWasLeft) {
    EXPECT_EQ(addition_failure_message({add_game_result::server_error, change_failure::not_stored}),
              "The server did not add this program.\nNothing was changed. Perhaps the server "
              "could not write its database: is its disk full?");
    EXPECT_EQ(
        addition_failure_message({add_game_result::server_error, change_failure::not_stored, true}),
        "The server did not add this program.\nThe rule made for the program is still on the "
        "server.\nPerhaps the server could not write its database: is its disk full?");
}

}  // namespace
