// The one-client-per-user lock: where it lives, that a second taker is refused while the first
// holds it, and that it goes with its holder however the holder ends (killed and not yet reaped
// included), whatever the file holds and whatever the holder started.

#include "client/proxy/instance_lock.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/spawn.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using outcome = instance_lock::outcome;

TEST(InstanceLockPath, RuntimeFolderFirstThenHome) {
    struct path_case {
        const char* runtime_dir;
        const char* home;
        const char* path;
    };
    for (const path_case& c : {
             path_case{"/run/user/1000", "/home/ann", "/run/user/1000/Pladorn_client.lock"},
             path_case{"/run/user/1000/", "/home/ann", "/run/user/1000/Pladorn_client.lock"},
             path_case{"", "/home/ann", "/home/ann/Pladorn_client.lock"},
             path_case{"run/user/1000", "/home/ann", "/home/ann/Pladorn_client.lock"},
             path_case{"", "/", "/Pladorn_client.lock"},
             path_case{"", "", ""},
             path_case{"", "home/ann", ""},
         })
        EXPECT_EQ(instance_lock_path(c.runtime_dir, c.home), c.path)
            << "runtime '" << c.runtime_dir << "', home '" << c.home << "'";
}

TEST(InstanceLockPath, FromTheEnvironment) {
    TempDir dir;
    const std::string runtime = (dir.path() / "run").string();
    const std::string home = (dir.path() / "home").string();
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(instance_lock_path_from_environment(), runtime + "/Pladorn_client.lock");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(instance_lock_path_from_environment(), home + "/Pladorn_client.lock");
    // Without $HOME, the account's own home folder.
    ::unsetenv("HOME");
    const std::string fallback = instance_lock_path_from_environment();
    EXPECT_EQ(fallback.front(), '/') << fallback;
    EXPECT_EQ(fs::path(fallback).filename(), "Pladorn_client.lock");
}

TEST(InstanceLock, OneHolderAtATime) {
    TempDir dir;
    const std::string path = (dir.path() / "Pladorn_client.lock").string();
    {
        const instance_lock first(path);
        EXPECT_EQ(first.result(), outcome::held);
        // A second open of the file, as a second client makes it, is refused.
        const instance_lock second(path);
        EXPECT_EQ(second.result(), outcome::another_running);
        EXPECT_TRUE(second.another_running());
    }
    EXPECT_EQ(instance_lock(path).result(), outcome::held) << "released by its holder";
    EXPECT_TRUE(fs::exists(path)) << "the file stays, so that every client locks the same one";
}

TEST(InstanceLock, WhatTheFileHoldsIsIgnored) {
    // A pid file as older clients left it, naming a live process that is not a client (this one).
    TempDir dir;
    const std::string path = dir.write("Pladorn_client.lock", std::to_string(::getpid()) + "\n");
    EXPECT_EQ(instance_lock(path).result(), outcome::held);
}

TEST(InstanceLock, GoesWithAHolderKilledAndNotYetReaped) {
    TempDir dir;
    const std::string path = (dir.path() / "Pladorn_client.lock").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const instance_lock lock(path);
        const char held = lock.result() == outcome::held ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');
    EXPECT_EQ(instance_lock(path).result(), outcome::another_running);

    ::kill(holder, SIGKILL);
    // Waits until the holder is a zombie, leaving it unreaped: its pid still names a process.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(holder), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(::kill(holder, 0), 0) << "the holder is still there, unreaped";
    EXPECT_EQ(instance_lock(path).result(), outcome::held);
    ::waitpid(holder, nullptr, 0);
}

TEST(InstanceLock, NotHeldByAProgramItsHolderStarted) {
    // The client may start a web browser, which can outlive it.
    TempDir dir;
    const std::string path = (dir.path() / "Pladorn_client.lock").string();
    auto holder = std::make_unique<instance_lock>(path);
    ASSERT_EQ(holder->result(), outcome::held);
    platform::spawn_request request;
    request.argv = {"/bin/sleep", "30"};
    const pid_t child = platform::spawn_process(request);
    holder.reset();
    EXPECT_EQ(instance_lock(path).result(), outcome::held);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(InstanceLock, UnavailableWhereNoFileCanBeLocked) {
    TempDir dir;
    fs::create_directory(dir.path() / "folder");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    for (const std::string& path :
         {std::string(), (dir.path() / "missing" / "Pladorn_client.lock").string(),
          (dir.path() / "folder").string(), (dir.path() / "fifo").string(),
          (dir.path() / "link").string()}) {
        const instance_lock lock(path);
        EXPECT_EQ(lock.result(), outcome::unavailable) << "'" << path << "'";
        EXPECT_FALSE(lock.another_running());
    }
    EXPECT_FALSE(fs::exists(dir.path() / "target")) << "never created through a link";
}

}  // namespace
