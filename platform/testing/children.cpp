/*
 * Test helpers that read /proc. child_processes scans each numeric entry and takes the parent pid
 * from its stat line. process_ended reads the state letter. NeverWaitingTracer forks a child that
 * seizes a target with ptrace, reports the attach result over a pipe, and pauses until it is
 * killed.
 */
#include "platform/testing/children.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

std::vector<pid_t> child_processes(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // strtol must consume the whole name, so entries such as "self" are skipped.
        if (*end != '\0' || pid <= 0) continue;
        std::string stat;
        try {
            std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            // The process ended while its file was read (ESRCH): it is nobody's child any more.
            continue;
        }
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const std::size_t close = stat.rfind(')');
        // Without a ')' the file was empty or unreadable, as when the process ended meanwhile.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0;
        // For "42 (a) b) S 7 ...", rfind finds the last ')'. The rest, " S 7 ...", gives state 'S'
        // and ppid 7.
        if (rest >> state >> ppid && ppid == parent) children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return children;
}

bool process_ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    // An empty or unreadable stat counts as ended. Otherwise the state is two characters past ')',
    // and 'Z' is a zombie.
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

NeverWaitingTracer::NeverWaitingTracer(pid_t target) {
    int report[2];
    // When the pipe fails, pid_ and error_ stay -1 and there is no tracer.
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        // System calls only: the test is threaded.
        const int err = ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 0 : errno;
        (void)::write(report[1], &err, sizeof err);
        // The child loops forever, so only release's SIGKILL ends it.
        for (;;) ::pause();
    }
    ::close(report[1]);
    int err = -1;
    // If the fork failed or nothing was written, error_ stays -1.
    if (pid_ > 0 && ::read(report[0], &err, sizeof err) == sizeof err) error_ = err;
    ::close(report[0]);
}

NeverWaitingTracer::~NeverWaitingTracer() {
    release();
}

void NeverWaitingTracer::release() {
    // Makes a second release, or the destructor after release, do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // The tracer is reaped so that it leaves no zombie of its own.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace platform
