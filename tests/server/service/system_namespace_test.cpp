// The server run as its unit runs it, in a mount namespace of its own with a private /tmp and a
// read-only /home, sees the paths that the administrator gives as the system sees them: a
// process in the system's namespace is at its path, and a game under the system's /tmp is known
// by its file. The system is a pid namespace of the test's own, in which the test program is
// the first process, so that the test holds wherever the machine's first process cannot be
// looked at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "blocked_game_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script that puts the server where its unit does: a mount namespace of its own with a
// private /tmp and a read-only /home, the server replacing the shell (one pid throughout).
constexpr char kUnitScript[] =
    "#!/bin/sh\n"
    "exec unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /tmp &&"
    " if [ -d /home ]; then mount --bind /home /home && mount -o remount,bind,ro /home; fi &&"
    " exec \"$0\"' ";

// A folder made under `parent`, removed with what it holds.
class made_folder {
  public:
    explicit made_folder(const std::string& parent) {
        std::string pattern = parent + "/pladorn-system-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~made_folder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

class UnitLikeServer : public blocked_game_test {
  protected:
    void SetUp() override {
        if (::getpid() != 1)
            GTEST_SKIP() << "runs as the first process of a pid namespace of its own "
                            "(SystemNamespace.TheServerAsItsUnitRunsIt)";
        ASSERT_FALSE(bin_.path().empty());
        // The program is run from a copy beside the script: a checkout under /tmp (as a clone
        // may be) would be hidden by the private /tmp, as an installation never is.
        const std::string program = bin_.path() + "/pdserver-kestrin-program";
        fs::copy_file(server_program_path(), program);
        const std::string wrapper = bin_.path() + "/pdserver-kestrin";
        std::ofstream(wrapper) << kUnitScript << "'" << program << "'\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        ::setenv("PLADORN_TEST_BIN", bin_.path().c_str(), 1);
        blocked_game_test::SetUp();
    }
    void TearDown() override {
        blocked_game_test::TearDown();
        ::unsetenv("PLADORN_TEST_BIN");
    }

    made_folder bin_{"/var/tmp"};
};

TEST_F(UnitLikeServer, TheGameAtItsPathAndANewVersionThereAreEndedAsTheGame) {
    const std::string original = write_game_file(games_ + "/Game");
    ASSERT_NO_FATAL_FAILURE(add_game(original));
    ASSERT_NO_FATAL_FAILURE(block());
    const auto game = start(original);
    expect_ended_within_a_second(*game, "the game at its path");
    // A new version at the path that only root can change: the game, by its path.
    write_other_program(games_ + "/new");
    fs::rename(games_ + "/new", original);
    const auto update = start(original);
    expect_ended_within_a_second(*update, "a new version at the game's path");
    EXPECT_FALSE(log_has("in another mount namespace")) << log();
}

TEST_F(UnitLikeServer, ACopyOfAGameAddedUnderTheSystemsTmpIsEnded) {
    const made_folder system_tmp("/tmp");
    ASSERT_FALSE(system_tmp.path().empty());
    const std::string original = write_game_file(system_tmp.path() + "/Game");
    ASSERT_NO_FATAL_FAILURE(add_game(original));
    ASSERT_NO_FATAL_FAILURE(block());
    ASSERT_TRUE(platform::eventually(
        [&] { return log_has("Program Game is known by the file at " + original); }, 5s))
        << log();
    const auto copy = start(copy_of(original, elsewhere_ + "/copy"));
    expect_ended_within_a_second(*copy, "the copy");
}

// The program anew, in a pid namespace where it is the first process, with its own /proc and a
// mount namespace that stands for the system's; its installations lie outside /tmp.
TEST(SystemNamespace, TheServerAsItsUnitRunsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may run the server in a namespace";
    if (::getpid() == 1) GTEST_SKIP() << "the run inside";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = "TMPDIR=/var/tmp unshare --pid --fork --mount-proc '" + self +
                                "' --gtest_filter='UnitLikeServer.*' 2>&1";
    FILE* run = ::popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output;
    std::array<char, 4096> buffer;
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), run))
        output.append(buffer.data(), n);
    const int status = ::pclose(run);
    if (output.find("unshare failed") != std::string::npos || output.find("unshare: ") == 0)
        GTEST_SKIP() << "no pid namespace can be made here: " << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

}  // namespace
