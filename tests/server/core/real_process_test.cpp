// The scan and the closing against the machine's real processes: a copy of a small binary,
// started from a temporary folder, is recognised as a controlled program and ended.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "enforcement_fixture.h"
#include "tests/test_game.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using boost::posix_time::seconds;

class RealProcessTest : public ::testing::Test {
  protected:
    RealProcessTest() {
        dir_ = fs::temp_directory_path() / ("pladorn-real-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The copy is the original's bytes, and no other process on the machine can pass for
        // either.
        test_game::write_test_game((dir_ / "original").string(), "pladorn-test");
        fs::copy_file(dir_ / "original", dir_ / "copy");
        fs::permissions(dir_ / "copy", fs::perms::owner_all);

        services_ = fakes_.services();
        services_.processes = platform::make_linux_processes();
        core_ = std::make_unique<zr_core>(services_);
        install_default_rules(*core_);
        rule own("Program rule", period_kind::day);
        own.add_subrule(main_rule, 1);
        program p;
        p.name = "Sleeper";
        p.paths = {(dir_ / "original").string()};
        p.rule_id = core_->add_rule(own);
        id_ = core_->add_program(p);
    }

    ~RealProcessTest() override {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    // Starts the copy; with `ignore_term` it ignores the request to quit.
    void start_copy(bool ignore_term) {
        const std::string path = (dir_ / "copy").string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        if (!ignore_term) sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        struct sigaction ignore {
        }, previous{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGTERM, &ignore, &previous);  // an ignored signal stays ignored in the child
        const int rc = posix_spawn(&child_, path.c_str(), nullptr, &attr, argv, environ);
        ::sigaction(SIGTERM, &previous, nullptr);
        posix_spawnattr_destroy(&attr);
        ASSERT_EQ(rc, 0);
    }

    void pass() {
        fakes_.clock->advance(seconds(1));
        core_->run_pass();
    }

    // Runs passes until the child has ended and the core has seen it; returns its wait status.
    int pass_until_ended() {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pass();
            if (child_ > 0 && ::waitpid(child_, &status, WNOHANG) == child_) child_ = -1;
            if (child_ < 0 && core_->running_programs.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status;
    }

    // Waits until the new process runs the copy (a spawned child execs shortly after fork).
    void pass_until_running() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (core_->running_programs.empty() && std::chrono::steady_clock::now() < deadline) {
            pass();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    fs::path dir_;
    fake_core_services fakes_;
    core_services services_;
    std::unique_ptr<zr_core> core_;
    std::int32_t id_ = 0;
    pid_t child_ = -1;
};

TEST_F(RealProcessTest, CopyIsRecognisedAndAskedToQuit) {
    log_capture log;
    start_copy(false);
    pass_until_running();
    ASSERT_EQ(core_->running_programs.count(id_), 1u) << log.text();
    const std::string copy = (dir_ / "copy").string();
    EXPECT_NE(log.text().find("Found copy of Sleeper at " + copy), std::string::npos);

    core_->rule_map.at(core_->find_program(id_).rule_id)->intervals.clear();  // forbidden now
    const int status = pass_until_ended();
    ASSERT_LT(child_, 0) << "the copy was not ended";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(core_->running_programs.empty());
    EXPECT_TRUE(core_->message_pending);
}

TEST_F(RealProcessTest, CopyThatIgnoresTheRequestIsTerminated) {
    start_copy(true);
    pass_until_running();
    ASSERT_EQ(core_->running_programs.count(id_), 1u);
    core_->rule_map.at(core_->find_program(id_).rule_id)->intervals.clear();
    const int status = pass_until_ended();
    ASSERT_LT(child_, 0) << "the copy was not ended";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
