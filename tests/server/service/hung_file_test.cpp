// A program run from a file whose reads never return, as on a network file system that stopped
// answering (a preloaded library holds the server's reads of files of one size, which is no
// game's): the server's look at what kind of file it is holds up neither the passes, which end
// a blocked game started after it, nor the stop.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "blocked_game_fixture.h"

namespace {

using namespace std::chrono_literals;

// The size of the files whose reads never return.
constexpr std::uintmax_t k_held_size = 2345678;

class HungFile : public blocked_game_test {
  protected:
    std::map<std::string, std::string> server_env() const override {
        return preloading(PLADORN_READ_FAULTS,
                          {{"READ_FAULTS_HOLD_SIZE", std::to_string(k_held_size)}});
    }
};

TEST_F(HungFile, AProgramRunFromItHoldsUpNeitherAGameStartedAfterNorTheStop) {
    const std::string original = write_game_file(games_ + "/Game");
    ASSERT_NO_FATAL_FAILURE(add_game(original));
    ASSERT_NO_FATAL_FAILURE(block());
    const std::string held = write_game_file(elsewhere_ + "/held");
    std::filesystem::resize_file(held, k_held_size);
    const auto hung = start(held);
    ASSERT_NO_FATAL_FAILURE(wait_seen(*hung, held));

    const auto game = start(original);
    expect_ended_within_a_second(*game, "the game started after the hung program");
    EXPECT_EQ(hung->ended_by(), 0) << "the program run from the held file is no game's\n" << log();

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(server_->stop(SIGTERM, 8s), 0) << server_->err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

}  // namespace
