// Helpers started with spawn_child: connected input and output, nothing else inherited, default
// signals, and no life beyond the thread that started them.
#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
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

// A helper of its own group, started by a process that has a terminal (a server run by hand): it
// leads its group, cannot reach the terminal, and stays in the starter's session, which the
// kernel schedules as one group; a session of its own went without the processor for seconds
// beside busy programs.
TEST(SpawnChild, OfItsOwnGroupLeavesTheTerminalButNotTheSession) {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string terminal_name = ::ptsname(terminal);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);

    // The starter: a process whose controlling terminal is the new one.
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        ::close(report[0]);
        if (::setsid() < 0) ::_exit(2);
        const int own = ::open(terminal_name.c_str(), O_RDWR);
        if (own < 0 || ::ioctl(own, TIOCSCTTY, 0) != 0) ::_exit(3);
        ::close(own);
        spawn_request request;
        request.argv = {"/bin/cat", "/proc/self/stat",
                        "/proc/" + std::to_string(::getpid()) + "/stat"};
        request.connect_output = true;
        request.own_group = true;
        try {
            const spawned_child child = spawn_child(request);
            const std::string text =
                read_all(child.output.get()) + std::to_string(child.pid) + "\n";
            if (::write(report[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                ::_exit(4);
            ::waitpid(child.pid, nullptr, 0);
        } catch (const std::exception&) {
            ::_exit(5);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::istringstream lines(read_all(report[0]));
    ::close(report[0]);
    ::close(terminal);
    const std::optional<int> status = wait_status(starter);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << status.value_or(-1);

    // Each stat line after its command's name: state, ppid, pgrp, session, tty_nr.
    auto fields = [](const std::string& line) {
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::vector<std::string> f;
        for (std::string w; rest >> w;) f.push_back(w);
        return f;
    };
    std::string helper_line, starter_line, helper_pid;
    std::getline(lines, helper_line);
    std::getline(lines, starter_line);
    std::getline(lines, helper_pid);
    const std::vector<std::string> helper = fields(helper_line);
    const std::vector<std::string> by = fields(starter_line);
    ASSERT_GE(helper.size(), 5u);
    ASSERT_GE(by.size(), 5u);
    ASSERT_NE(by[4], "0") << "the starter has no terminal";
    EXPECT_EQ(helper[2], helper_pid) << "not the leader of a group of its own";
    EXPECT_EQ(helper[3], by[3]) << "not in the starter's session";
    EXPECT_EQ(helper[4], "0") << "it still has the terminal";
}

}  // namespace
}  // namespace platform
