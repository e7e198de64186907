// Helpers started with spawn_child: connected input and output, nothing else inherited, default
// signals, and no life beyond the thread that started them.
#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/testing/children.h"
#include "temp_dir.h"

namespace platform {
namespace {

std::string read_all(int fd) {
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
    return text;
}

// The exit status once the child has exited, or nullopt after ten seconds.
std::optional<int> wait_status(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

TEST(SpawnChild, GetsItsConnectionsOnlyAndDefaultSignals) {
    // What the caller ignores, blocks or leaves open must not reach the child.
    const int open_of_ours = ::open("/dev/null", O_RDONLY);  // inheritable
    ASSERT_GE(open_of_ours, 0);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
    const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

    spawn_request request;
    request.argv = {"/bin/sh", "-c",
                    "read line; echo \"got $line\"; ls /proc/$$/fd; "
                    "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"};
    request.env = current_environment();
    request.connect_input = true;
    request.connect_output = true;
    spawned_child child = spawn_child(request);
    ::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(open_of_ours);

    ASSERT_EQ(::send(child.input.get(), "hello\n", 6, MSG_NOSIGNAL), 6);
    child.input.close_now();
    EXPECT_EQ(read_all(child.output.get()),
              "got hello\n0\n1\n2\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    const std::optional<int> status = wait_status(child.pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(SpawnChild, DiesWithTheThreadThatStartedIt) {
    pid_t pid = -1;
    std::thread starter([&] {
        spawn_request request;
        request.argv = {"/bin/sleep", "60"};
        pid = spawn_child(request).pid;
    });
    starter.join();
    ASSERT_GT(pid, 0);
    const std::optional<int> status = wait_status(pid);
    ASSERT_TRUE(status) << "the child outlived its thread";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

TEST(SpawnChild, AProgramThatCannotStartIsAnErrorAndLeavesNoChild) {
    TempDir dir;
    const std::string not_executable = dir.write("plain", "#!/bin/sh\n");
    // Missing inside the test's own folder: a path elsewhere, such as /nonexistent, may exist.
    const std::string missing = dir.file("missing/helper");
    struct Case {
        std::string program;
        int error;
    };
    for (const Case& c : {Case{missing, ENOENT}, Case{not_executable, EACCES}}) {
        SCOPED_TRACE(c.program);
        spawn_request request;
        request.argv = {c.program};
        request.connect_input = true;
        try {
            spawn_child(request);
            ADD_FAILURE() << "started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error);
            EXPECT_NE(std::string(e.what()).find(c.program), std::string::npos) << e.what();
        }
        EXPECT_TRUE(child_processes(::getpid()).empty());
    }
}

}  // namespace
}  // namespace platform
