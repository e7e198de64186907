// A fixture for whole-program tests of how the server knows a game: the server program on a
// temporary installation, an administrator's connection, folders for games and for what runs
// elsewhere, and the waits and checks that the tests of copies and identities share.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/eventually.h"
#include "protocol_client.h"
#include "server_fixture.h"

class blocked_game_test : public ::testing::Test {
  protected:
    void SetUp() override {
        installation_.write_default_login("admin", "secret");
        ASSERT_NO_FATAL_FAILURE(start_server());
        games_ = installation_.dir() + "/games";
        elsewhere_ = installation_.dir() + "/elsewhere";
        std::filesystem::create_directories(games_);
        std::filesystem::create_directories(elsewhere_);
    }
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->stop(), 0);
        }
    }

    // The environment the server is started with, beside what server_child gives it.
    virtual std::map<std::string, std::string> server_env() const { return {}; }

    // Starts the server on the installation and logs in.
    void start_server() {
        server_ = std::make_unique<server_child>(installation_, free_port(), server_env());
        ASSERT_TRUE(server_->wait_ready()) << server_->err();
        admin_ = std::make_unique<protocol_client>(server_->port());
        ASSERT_TRUE(admin_->login("admin", "secret"));
    }

    // Stops the server and starts it again on the same installation.
    void restart_server() {
        admin_.reset();
        ASSERT_EQ(server_->stop(), 0) << server_->err();
        server_.reset();
        ASSERT_NO_FATAL_FAILURE(start_server());
    }

    // Adds the game "Game" at `path` under a rule of its own.
    void add_game(const std::string& path) {
        game_ = add_controlled_game(*admin_, path, rule("Game rule", period_kind::day));
        ASSERT_GT(game_.program_id, 0);
    }

    // Makes the game's rule block it.
    void block() { ASSERT_TRUE(block_rule(*admin_, game_.rule_id)); }

    // The game's record as the server sends it.
    program game_record() {
        EXPECT_EQ(admin_->call("get prog", game_.program_id), 0);
        return admin_->read<program>();
    }

    bool game_lists(const std::string& path) {
        const program p = game_record();
        return std::find(p.paths.begin(), p.paths.end(), path) != p.paths.end();
    }

    // The time until every one of `processes` has ended, up to five seconds.
    static std::chrono::milliseconds time_to_end(const std::vector<child_process*>& processes) {
        using namespace std::chrono_literals;
        const auto start = std::chrono::steady_clock::now();
        platform::eventually(
            [&] {
                for (child_process* p : processes)
                    if (p->ended_by() == 0) return false;
                return true;
            },
            5s, 2ms);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }

    // True when one of `processes` ends within `time`.
    static bool one_ends_within(const std::vector<child_process*>& processes,
                                std::chrono::milliseconds time) {
        using namespace std::chrono_literals;
        return platform::eventually(
            [&] {
                for (child_process* p : processes)
                    if (p->ended_by() != 0) return true;
                return false;
            },
            time, 5ms);
    }

    // `process`, just started, is ended with the request to quit within a second.
    void expect_ended_within_a_second(child_process& process, const std::string& what) {
        using namespace std::chrono_literals;
        const auto lived = time_to_end({&process});
        EXPECT_TRUE(process.ended_by() == SIGTERM && lived < 1s)
            << what << " was to be ended by SIGTERM within a second; it was ended by "
            << process.ended_by() << " (0: still runs, -1: exited) after " << lived.count()
            << " ms\n"
            << log();
    }

    // `copy` is ended with the request to quit within a second of its start (it was just
    // started), and none of `harmless` is ended then or in the `after` that follows.
    void expect_only_the_copy_ended(
        child_process& copy, const std::vector<child_process*>& harmless,
        std::chrono::milliseconds after = std::chrono::milliseconds(1500)) {
        expect_ended_within_a_second(copy, "the copy");
        one_ends_within(harmless, after);
        for (std::size_t i = 0; i < harmless.size(); ++i)
            EXPECT_EQ(harmless[i]->ended_by(), 0)
                << "harmless program " << i << " was ended by signal " << harmless[i]->ended_by()
                << "\n"
                << log();
    }

    // Waits until `process` runs `path` and the server has had a few passes to see it.
    static void wait_seen(const child_process& process, const std::string& path) {
        using namespace std::chrono_literals;
        ASSERT_TRUE(platform::eventually([&] { return process.runs(path); }, 5s));
        std::this_thread::sleep_for(300ms);
    }

    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
    std::string log() const { return "server log:\n" + installation_.read_log(); }

    // A harmless program at `path`: a sleeper of its own whose size is not the game's, since
    // a tail of its own follows the one `write_game_file` gives.
    static std::string write_other_program(const std::string& path) {
        write_game_file(path);
        std::ofstream(path, std::ios::binary | std::ios::app) << std::string(777, 'h');
        return path;
    }

    // A copy of `original` at `path`, with every byte and the right to run.
    static std::string copy_of(const std::string& original, const std::string& path) {
        std::filesystem::copy_file(original, path,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    static std::unique_ptr<child_process> start(const std::string& path) {
        return std::make_unique<child_process>(std::vector<std::string>{path, "60"});
    }

    temp_installation installation_;
    std::unique_ptr<server_child> server_;
    std::unique_ptr<protocol_client> admin_;
    std::string games_;
    std::string elsewhere_;
    controlled_game game_;
};
