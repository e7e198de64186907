// A read of a program's file that never returns, as on a network file system that stops
// answering (a preloaded library holds the server's reads of files of one size): the server reads
// the other programs' files on another thread, and stops in time all the same.

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "blocked_game_fixture.h"

namespace {

using namespace std::chrono_literals;

// The size of the files whose reads never return.
constexpr std::size_t k_held_size = 1234567;

class HeldRead : public blocked_game_test {
  protected:
    std::map<std::string, std::string> server_env() const override {
        return preloading(PLADORN_READ_FAULTS,
                          {{"READ_FAULTS_HOLD_SIZE", std::to_string(k_held_size)}});
    }
};

TEST_F(HeldRead, TheOtherFilesAreReadAndTheServerStopsInTime) {
    const std::string held = games_ + "/held";
    std::ofstream(held, std::ios::binary) << std::string(k_held_size, 'h');
    ASSERT_GT(add_controlled_game(*admin_, held, rule("Held rule", period_kind::day)).program_id,
              0);
    // A game too large to be read at once, whose read waits behind the held one.
    const std::string original = write_game_file(games_ + "/game");
    std::ofstream(original, std::ios::binary | std::ios::app) << std::string(300000, 'g');
    ASSERT_NO_FATAL_FAILURE(add_game(original));
    ASSERT_NO_FATAL_FAILURE(block());
    ASSERT_TRUE(platform::eventually(
        [&] { return log_has("Program Game is known by the file at " + original); }, 10s))
        << log();
    EXPECT_TRUE(log_has("has not returned")) << log();
    const auto copy = start(copy_of(original, elsewhere_ + "/copy"));
    expect_ended_within_a_second(*copy, "the copy");

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(server_->stop(SIGTERM, 8s), 0) << server_->err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

}  // namespace
