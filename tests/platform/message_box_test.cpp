/*
 * Tests the message box that runs a helper program named in a registry file. The fixture writes an
 * executable sh script and a registry file that names it under MessageCommand; make_message_box
 * takes installation_key and that file, and show runs the helper and returns an outcome. The tests
 * cover literal argument passing, commands that cannot be used, exit status, stopping through the
 * callback, and the fake's recording.
 */
#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include "common/installation.h"
#include "platform/testing/fake_message_box.h"
#include "temp_dir.h"

namespace platform {
namespace {

class MessageCommand : public ::testing::Test {
  protected:
    // Installs `script` as the message command and returns the registry file naming it.
    std::string install(const std::string& script) {
        // A shebang is put in front of the body so that the helper runs under /bin/sh; the chmod
        // below then makes it executable for its owner.
        const std::string path = dir_.write("helper", "#!/bin/sh\n" + script);
        ::chmod(path.c_str(), 0700);
        // The path written here is absolute, as dir_.write returns it; a relative one is reported
        // as failed, as the next test shows.
        return registry_with("\"MessageCommand\"=\"" + path + "\"\n");
    }
    std::string registry_with(const std::string& values) {
        return dir_.write("registry", "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n" + values);
    }
    TempDir dir_;
};

TEST_F(MessageCommand, ArgumentsArriveLiterallyWithoutAShell) {
    const std::string out = dir_.file("args");
    // The helper writes its argument count, each argument and NOTIFY_SOCKET ("none" when unset),
    // each followed by "|".
    const std::string registry =
        install("printf '%s|' \"$#\" \"$@\" \"${NOTIFY_SOCKET-none}\" > '" + out + "'\n");
    ::setenv("NOTIFY_SOCKET", "@systemd-notify", 1);  // the helper must not speak for us
    const std::string pwned = dir_.file("pwned");
    const std::string caption = "Warning: it's \"late\"";
    // This text contains command substitution, backticks, a semicolon, a newline, a glob and a
    // variable; if a shell ran any of them, pwned would exist.
    const std::string text = "-n $(touch " + pwned + ") `touch " + pwned + "`; touch " + pwned +
                             "\nnext line * $HOME \\";
    const MessageBoxResult result =
        make_message_box(installation_key, registry)->show(caption, text);
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(result.outcome, MessageBoxResult::dismissed) << result.error;
    // "2|" shows that exactly two arguments arrived, and "none|" shows that NOTIFY_SOCKET was
    // removed from the helper's environment.
    EXPECT_EQ(read_file(out), "2|" + caption + "|" + text + "|none|");
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(MessageCommand, ReturnsAtOnceWithoutAUsableCommand) {
    struct Case {
        std::string values;
        MessageBoxResult::Outcome outcome;
    };
    const Case cases[] = {
        {"", MessageBoxResult::no_command},
        {"\"MessageCommand\"=\"\"\n", MessageBoxResult::no_command},
        {"\"MessageCommand\"=dword:1\n", MessageBoxResult::no_command},
        {"\"MessageCommand\"=\"helper\"\n", MessageBoxResult::failed},  // relative path
        {"\"MessageCommand\"=\"/nonexistent/helper\"\n", MessageBoxResult::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        const auto result =
            make_message_box(installation_key, registry_with(c.values))->show("c", "t");
        EXPECT_EQ(result.outcome, c.outcome);
        // Only a failed outcome must carry an error text; no_command is not checked for one.
        if (c.outcome == MessageBoxResult::failed) {
            EXPECT_FALSE(result.error.empty());
        }
    }
    // A registry file that does not exist counts as no_command, not as failed.
    EXPECT_EQ(make_message_box(installation_key, dir_.file("no-registry"))->show("c", "t").outcome,
              MessageBoxResult::no_command);
}

TEST_F(MessageCommand, FailingHelperIsReported) {
    const auto result = make_message_box(installation_key, install("exit 3\n"))->show("c", "t");
    EXPECT_EQ(result.outcome, MessageBoxResult::failed);
    EXPECT_NE(result.error.find("status 3"), std::string::npos) << result.error;
}

TEST_F(MessageCommand, StopTakesTheBoxDown) {
    // sleep stands for a user who never dismisses the box. The caller blocks SIGTERM as the
    // server's threads do; the helper must still be endable by it.
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
    // Because of exec, sleep keeps the shell's pid, so a signal sent to the helper reaches sleep
    // itself.
    const std::string registry = install("exec sleep 30\n");
    std::atomic<int> checks{0};
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        make_message_box(installation_key, registry)->show("c", "t", [&] { return ++checks > 2; });
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    EXPECT_EQ(result.outcome, MessageBoxResult::stopped);
    // The 20 second bound is below sleep's 30, so passing shows that the helper was ended and not
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(FakeMessageBox, RecordsBoxes) {
    FakeMessageBox fake;
    // The fake displays nothing: it returns dismissed and keeps the caption for shown().
    EXPECT_EQ(fake.show("Warning", "text").outcome, MessageBoxResult::dismissed);
    ASSERT_EQ(fake.shown().size(), 1u);
    EXPECT_EQ(fake.shown()[0].caption, "Warning");
}

}  // namespace
}  // namespace platform
