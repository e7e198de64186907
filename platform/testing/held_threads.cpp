#include "platform/testing/held_threads.h"

#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The ids of the threads of `pid` other than the first, as its task directory lists them.
std::vector<pid_t> threads_of(pid_t pid) {
    std::vector<pid_t> tids;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) return tids;
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid > 0 && tid != pid) tids.push_back(tid);
    }
    ::closedir(dir);
    return tids;
}

std::string name_of(pid_t pid, pid_t tid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

HeldThreads::HeldThreads(pid_t pid, const std::string& name, std::size_t count)
    : pid_(pid), count_(count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (held_.size() < count_ && std::chrono::steady_clock::now() < deadline) {
        for (const pid_t tid : threads_of(pid_)) {
            if (held_.size() == count_ || held_.count(tid) != 0 || name_of(pid_, tid) != name)
                continue;
            // Seized, not attached: the thread runs on without a stop, and ends when it will.
            if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0) held_.insert(tid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

HeldThreads::~HeldThreads() {
    release();
}

bool HeldThreads::only_held_left() const {
    for (const pid_t tid : threads_of(pid_))
        if (held_.count(tid) == 0) return false;
    return true;
}

void HeldThreads::release() {
    if (held_.empty()) return;
    ::kill(pid_, SIGKILL);
    for (const pid_t tid : held_) {
        // A stop it reported before (a signal meant for it) comes first; its end follows.
        int status = 0;
        pid_t waited;
        do {
            waited = ::waitpid(tid, &status, __WALL);
        } while ((waited < 0 && errno == EINTR) ||
                 (waited == tid && !WIFEXITED(status) && !WIFSIGNALED(status)));
    }
    held_.clear();
}

}  // namespace platform
