// A game is known by the file its process runs, whatever becomes of its name: the server
// program, against real processes, ends a copy of a blocked game whose file was removed right
// after it started, one run from its open file after the removal, one put over the file of a
// program that runs and then started, and the game itself once its running file is renamed; and
// it ends every instance of a blocked game together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blocked_game_fixture.h"
#include "platform/file.h"
#include "platform/spawn.h"
#include "platform/testing/eventually.h"
#include "protocol_client.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::eventually;

// A game that ignores the request to quit: a shell that ignores SIGTERM and replaces itself
// with the game, which keeps the signal ignored.
std::unique_ptr<child_process> start_ignoring_term(const std::string& path) {
    return std::make_unique<child_process>(
        std::vector<std::string>{"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 60", path});
}

class RunningFile : public blocked_game_test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(blocked_game_test::SetUp());
        original_ = write_game_file(games_ + "/Game");
        ASSERT_NO_FATAL_FAILURE(add_game(original_));
    }

    std::string original_;
};

using processes = std::vector<std::unique_ptr<child_process>>;

// What becomes of a copy's name: each case starts the copy of a blocked game in its own way and
// returns what it started, the copy last.
struct copy_case {
    const char* name;
    std::function<processes(const std::string& original, const std::string& folder)> start;
};

void PrintTo(const copy_case& c, std::ostream* os) {
    *os << c.name;
}

processes just(std::vector<std::string> argv) {
    processes started;
    started.push_back(std::make_unique<child_process>(std::move(argv)));
    return started;
}

const copy_case copy_cases[] = {
    {"RemovedRightAfterItStarts",
     [](const std::string& original, const std::string& folder) {
         const std::string copy = folder + "/copy";
         fs::copy_file(original, copy);
         processes started = just({copy, "60"});
         fs::remove(copy);
         return started;
     }},
    {"RunFromItsOpenFileAfterTheRemoval",
     [](const std::string& original, const std::string& folder) {
         const std::string copy = folder + "/opened-copy";
         fs::copy_file(original, copy);
         const platform::UniqueFd opened = platform::open_file(copy, O_RDONLY);
         fs::remove(copy);
         // Started through this process's descriptor of the file that no longer has a name.
         return just(
             {"/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(opened.get()), "60"});
     }},
    {"PutOverTheFileOfARunningProgramAndStarted",
     [](const std::string& original, const std::string& folder) {
         // A harmless program runs at the path first; its running file cannot be written, so
         // the game takes its name.
         const std::string tool = write_game_file(folder + "/tool");
         processes started = just({tool, "60"});
         ::usleep(300 * 1000);  // a few passes see the harmless program run
         fs::copy_file(original, folder + "/tool.new");
         fs::rename(folder + "/tool.new", tool);
         started.push_back(std::make_unique<child_process>(std::vector<std::string>{tool, "60"}));
         return started;
     }},
};

class RunningFileCopy : public RunningFile, public ::testing::WithParamInterface<copy_case> {};

TEST_P(RunningFileCopy, ACopyOfABlockedGameIsEndedWithinASecond) {
    block();
    const std::string folder = installation_.dir() + "/elsewhere";
    fs::create_directories(folder);
    const processes started = GetParam().start(original_, folder);
    child_process* copy = started.back().get();
    const auto lived = time_to_end({copy});
    EXPECT_EQ(copy->ended_by(), SIGTERM) << installation_.read_log();
    EXPECT_LT(lived, 1s) << installation_.read_log();
    // The path it was started under is logged, without " (deleted)".
    EXPECT_TRUE(log_has("Found copy of Game at " + folder + "/")) << installation_.read_log();
    EXPECT_FALSE(log_has("(deleted)")) << installation_.read_log();
}

INSTANTIATE_TEST_SUITE_P(Names, RunningFileCopy, ::testing::ValuesIn(copy_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunningFile, TheGameWhoseRunningFileWasRenamedIsEndedAtOnce) {
    child_process game({original_, "60"});
    ASSERT_TRUE(eventually([&] { return log_has("Program Game runned"); }, 5s))
        << installation_.read_log();
    fs::rename(original_, games_ + "/Game-renamed");
    ::usleep(300 * 1000);  // passes go on under the new name
    block();
    const auto lived = time_to_end({&game});
    EXPECT_EQ(game.ended_by(), SIGTERM) << installation_.read_log();
    EXPECT_LT(lived, 1s) << installation_.read_log();
}

TEST_F(RunningFile, TenInstancesThatIgnoreTheRequestToQuitAreAllEndedWithinASecond) {
    std::vector<std::unique_ptr<child_process>> instances;
    std::vector<child_process*> all;
    for (int i = 0; i < 10; ++i) {
        instances.push_back(start_ignoring_term(original_));
        all.push_back(instances.back().get());
    }
    ASSERT_TRUE(eventually(
        [&] {
            for (child_process* p : all)
                if (!p->runs(original_)) return false;
            return true;
        },
        5s));
    block();
    const auto lived = time_to_end(all);
    for (child_process* p : all) EXPECT_EQ(p->ended_by(), SIGKILL);
    EXPECT_LT(lived, 1s) << installation_.read_log();
}

}  // namespace
