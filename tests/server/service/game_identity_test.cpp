// A game's size and checksum are those of its file as it is now, over every byte: the server
// program, run as root against real processes, ends a copy of a blocked game and not a program
// of the same size that differs only late in its file; after the game's path is moved to
// another file, the old file is no longer the game and the new one is; a game whose file is
// replaced, or appears only after the game was added, is known by that file; a file that
// another user puts at the game's path is the game's only on the administrator's word; and
// neither near-copies started before a copy nor a flood of files of the game's size let the copy
// run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blocked_game_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using GameIdentity = blocked_game_test;

void write_program(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, fs::perms::owner_all);
}

TEST_F(GameIdentity, AProgramOfItsSizeThatDiffersOnlyLateInTheFileIsNotTheGame) {
    // One program with two tails of one length: the bytes agree up to the first 0x1A and far
    // beyond it, and the programs run alike.
    const std::string bytes = temp_installation::read_file(write_game_file(elsewhere_ + "/base"));
    ASSERT_NE(bytes.find('\x1a'), std::string::npos);
    const std::string game = games_ + "/Game";
    const std::string other = elsewhere_ + "/other";
    write_program(game, bytes + std::string(4096, 'A'));
    write_program(other, bytes + std::string(4096, 'B'));
    ASSERT_NO_FATAL_FAILURE(add_game(game));
    ASSERT_NO_FATAL_FAILURE(block());

    const auto harmless = start(other);
    const auto copy = start(copy_of(game, elsewhere_ + "/copy"));
    expect_only_the_copy_ended(*copy, {harmless.get()}, 2s);
}

// Near-copies of a 200 MB game (its bytes but the last) started just before a copy: each agrees
// with the game at every sampled block, so each is held to the game's rule from then until its
// whole read clears it, and the copy, held at once, is ended at once, not after the near-copies'
// whole reads. The game is a sleeper and a hole, so the files cost a block of disk each.
TEST_F(GameIdentity, ACopyBehindNearCopiesIsEndedAtOnceAndTheNearCopiesAreHeldMeanwhile) {
    constexpr std::uintmax_t size = 200u << 20;
    const auto make = [&](const std::string& path, char last) {
        write_game_file(path);
        fs::resize_file(path, size - 1);
        std::ofstream(path, std::ios::binary | std::ios::app) << last;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    };
    const std::string game = make(games_ + "/Game", '\0');
    ASSERT_NO_FATAL_FAILURE(add_game(game));
    ASSERT_NO_FATAL_FAILURE(block());
    ASSERT_TRUE(platform::eventually(
        [&] { return log_has("Program Game is known by the file at " + game); }, 30s))
        << log();

    std::vector<std::unique_ptr<child_process>> near;
    std::vector<child_process*> near_ptrs;
    for (int i = 0; i < 20; ++i) {
        near.push_back(start(make(elsewhere_ + "/near" + std::to_string(i), 'x')));
        near_ptrs.push_back(near.back().get());
    }
    const auto copy = start(make(elsewhere_ + "/copy", '\0'));
    const auto lived = time_to_end({copy.get()});
    // A generous bound for a busy machine: read whole behind the near-copies, the copy lives
    // for seconds.
    EXPECT_TRUE(copy->ended_by() == SIGTERM && lived < 750ms)
        << "the copy was ended by " << copy->ended_by() << " after " << lived.count() << " ms\n"
        << log();
    time_to_end(near_ptrs);
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(near[i]->ended_by(), 0) << "near-copy " << i << " runs on\n" << log();
}

TEST_F(GameIdentity, AGameMovedToAnotherFileIsThatFileAndNoLongerItsOldOne) {
    const std::string old_file = write_game_file(games_ + "/Game");
    const std::string new_file = write_other_program(games_ + "/Game2");
    ASSERT_NO_FATAL_FAILURE(add_game(old_file));
    ASSERT_NO_FATAL_FAILURE(block());
    // As the client sends it: the record it has, with the old file's size and checksum, and the
    // new path in place of the old.
    program record = game_record();
    ASSERT_TRUE(record.has_identity());
    record.paths = {new_file};
    ASSERT_EQ(admin_->call("set prog", game_.program_id, record), 0);

    const auto old_game = start(old_file);
    EXPECT_FALSE(one_ends_within({old_game.get()}, 2s)) << "the old file was ended\n" << log();
    EXPECT_FALSE(log_has("Program Game runned")) << "the old file was charged\n" << log();

    const auto copy = start(copy_of(new_file, elsewhere_ + "/copy"));
    expect_ended_within_a_second(*copy, "a copy of the new file");
    EXPECT_EQ(old_game->ended_by(), 0) << log();
}

// A game added in another user's folder before its file is there: the file that user puts at its
// path, a copy of a program of root's own, is not the game's without the administrator's word,
// also after a restart, so root's program runs on; once the administrator saves the game again,
// that file is the game's and root's program, a copy of it, is ended.
TEST_F(GameIdentity, AFileAnotherUserPutsAtItsPathIsTheGamesOnlyOnceTheAdministratorSavesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user's needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
    const std::string folder = games_ + "/nobody";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string path = folder + "/game";
    ASSERT_NO_FATAL_FAILURE(add_game(path));
    ASSERT_NO_FATAL_FAILURE(block());
    const std::string tool = write_other_program(elsewhere_ + "/tool");
    const auto roots_own = start(tool);
    ASSERT_NO_FATAL_FAILURE(wait_seen(*roots_own, tool));

    copy_of(tool, path);
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_FALSE(one_ends_within({roots_own.get()}, 1500ms)) << log();
    EXPECT_TRUE(log_has("Program Game: the file at " + path + " is not taken")) << log();
    ASSERT_NO_FATAL_FAILURE(restart_server());
    EXPECT_FALSE(one_ends_within({roots_own.get()}, 1500ms)) << log();

    const program record = game_record();
    ASSERT_EQ(admin_->call("set prog", game_.program_id, record), 0);
    expect_ended_within_a_second(*roots_own, "root's program, now a copy of the game's file");
    // The administrator can tell from the log which file was taken, and whose.
    EXPECT_TRUE(log_has("Program Game is known by the file at " + path +
                        " on the administrator's word, though others can change that path: "))
        << log();
    EXPECT_TRUE(log_has("owned by nobody (uid " + std::to_string(nobody->pw_uid) + ")")) << log();
}

// Starts `count` processes of `files` (round the list) as the user `who`, all children of one
// process of that user in a process group of its own; the destructor ends them all.
class flood_as {
  public:
    flood_as(const passwd& who, const std::vector<std::string>& files, int count) {
        leader_ = ::fork();
        if (leader_ != 0) return;
        ::setpgid(0, 0);
        if (::setgid(who.pw_gid) != 0 || ::setuid(who.pw_uid) != 0) ::_exit(1);
        for (int i = 0; i < count; ++i) {
            const std::string& file = files[static_cast<std::size_t>(i) % files.size()];
            if (::fork() == 0) {
                ::execl(file.c_str(), file.c_str(), "60", static_cast<char*>(nullptr));
                ::_exit(127);
            }
        }
        while (::wait(nullptr) > 0) {
        }
        ::_exit(0);
    }
    ~flood_as() {
        if (leader_ <= 0) return;
        ::kill(-leader_, SIGKILL);
        ::waitpid(leader_, nullptr, 0);
    }
    flood_as(const flood_as&) = delete;
    flood_as& operator=(const flood_as&) = delete;

  private:
    pid_t leader_ = -1;
};

// A game in a folder that another user owns has no sampled blocks of its own file after a
// restart, and a server under a limit of 1,024 descriptors meets 1,100 files of its size that
// the other user runs (a sleeper padded with a hole, which costs no disk): the files waiting for
// their reads hold no descriptor, so the listing never fails, a copy started behind them is ended
// (held to the game's rule while its read waits), and so is another blocked game at its path.
TEST_F(GameIdentity, AFloodOfFilesOfTheGamesSizeBlindsNothingAfterARestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "running programs as another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
    constexpr std::uintmax_t size = 200u << 20;
    const std::string folder = games_ + "/nobody";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string game = write_game_file(folder + "/game");
    fs::resize_file(game, size);
    ASSERT_NO_FATAL_FAILURE(add_game(game));
    ASSERT_NO_FATAL_FAILURE(block());
    const std::string second = write_other_program(games_ + "/Second");
    const controlled_game second_game =
        add_controlled_game(*admin_, second, rule("Second rule", period_kind::day));
    ASSERT_GT(second_game.program_id, 0);
    ASSERT_TRUE(block_rule(*admin_, second_game.rule_id));
    ASSERT_TRUE(platform::eventually(
        [&] { return log_has("Program Game is known by the file at " + game); }, 30s))
        << log();
    ASSERT_NO_FATAL_FAILURE(restart_server());
    const rlimit limit{1024, 1024};
    ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

    // Where the other user can run them: a folder of its own that everyone may pass through.
    const fs::path decoys =
        fs::temp_directory_path() / ("pladorn-flood-" + std::to_string(::getpid()));
    fs::create_directories(decoys);
    fs::permissions(decoys, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> files;
    for (int i = 0; i < 1100; ++i) {
        const std::string path = (decoys / ("d" + std::to_string(i))).string();
        write_game_file(path);
        fs::resize_file(path, size);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        files.push_back(path);
    }
    {
        flood_as flood(*nobody, files, 1100);
        std::this_thread::sleep_for(1500ms);
        const auto copy = start(copy_of(game, elsewhere_ + "/copy"));
        const auto second_run = start(second);
        EXPECT_LT(time_to_end({copy.get(), second_run.get()}), 5s) << log();
        EXPECT_NE(copy->ended_by(), 0) << "the copy runs on\n" << log();
        EXPECT_NE(second_run->ended_by(), 0) << "the second game runs on\n" << log();
    }
    EXPECT_FALSE(log_has("Process listing failed")) << log();
    fs::remove_all(decoys);
}

// How the game's file comes to be other than the server first saw it, and how the server comes
// to see the file as it is now.
struct file_case {
    const char* name;
    bool replaced;  // the file is replaced by a new version; else it is written after the add
    bool restart;   // the server restarts; else the game is run once from its path
};

void PrintTo(const file_case& c, std::ostream* os) {
    *os << c.name;
}

const file_case file_cases[] = {
    {"ReplacedThenRunFromItsPath", true, false},
    {"ReplacedThenTheServerRestarts", true, true},
    {"WrittenAfterTheAddThenRunFromItsPath", false, false},
    {"WrittenAfterTheAddThenTheServerRestarts", false, true},
};

class GameFileNow : public GameIdentity, public ::testing::WithParamInterface<file_case> {};

TEST_P(GameFileNow, ACopyOfTheFileAsItIsNowIsEndedWithinASecond) {
    const file_case& c = GetParam();
    const std::string path = games_ + "/Game";
    if (c.replaced) write_game_file(path);
    ASSERT_NO_FATAL_FAILURE(add_game(path));
    ASSERT_NO_FATAL_FAILURE(block());
    if (c.replaced) {
        // Another size and other bytes, put in place at once.
        write_other_program(games_ + "/Game.new");
        fs::rename(games_ + "/Game.new", path);
    } else {
        write_game_file(path);
    }
    std::this_thread::sleep_for(1s);  // the server may take a second to notice the file

    if (c.restart) {
        ASSERT_NO_FATAL_FAILURE(restart_server());
    } else {
        const auto itself = start(path);
        expect_ended_within_a_second(*itself, "the blocked game at its own path");
    }
    const auto copy = start(copy_of(path, elsewhere_ + "/copy"));
    expect_ended_within_a_second(*copy, "a copy of the game's file as it is now");
}

INSTANTIATE_TEST_SUITE_P(Files, GameFileNow, ::testing::ValuesIn(file_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
