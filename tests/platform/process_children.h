// Children for the tests of the process services: a sleeping child that is killed and reaped at
// the end, and the small helpers those tests share.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/processes.h"
#include "platform/spawn.h"

namespace platform {

inline std::string self_exe() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// A child running `sleep` (or a copy of it at `program`, or the command `argv`), killed and
// reaped at the end if still there.
class SleepingChild {
  public:
    explicit SleepingChild(const std::string& program = "/bin/sleep")
        : SleepingChild(std::vector<std::string>{program, "30"}) {}
    explicit SleepingChild(std::vector<std::string> argv) {
        spawn_request request;
        request.argv = std::move(argv);
        request.env = current_environment();
        pid_ = spawn_process(request);
        // Wait until the exec is visible, so the exe link names sleep, not this test (or cannot
        // be read, for a program that hides it).
        for (int i = 0; i < 2000 && exe() == self_exe(); ++i) ::usleep(1000);
    }
    // Takes over a child started otherwise.
    explicit SleepingChild(pid_t pid) : pid_(pid) {}
    ~SleepingChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    pid_t pid() const { return pid_; }
    std::string exe() const {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).string();
    }
    // Waits for the exit and returns the terminating signal (0 for a normal exit).
    int reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    bool alive() const {
        int status;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

  private:
    pid_t pid_ = -1;
};

// True once `condition` holds, polled for up to five seconds.
inline bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        ::usleep(10000);
    }
    return false;
}

inline std::string read_all(int fd) {
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = read_some(fd, buffer, sizeof(buffer))) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// Copies the program `from` to `to`, executable, and returns `to`.
inline std::string copy_program(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to);
    std::filesystem::permissions(to, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    return to;
}

// The identity of the file at `path`, as the process services give it.
inline FileIdentity identity_at(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return FileIdentity{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::uint64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace platform
