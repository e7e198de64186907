#include "platform/testing/daemon_group.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the child `pid` has exited, leaving it a zombie: its pid, and so its group's id, stay
// taken until it is reaped, so a signal to the group cannot reach a stranger.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 || info.si_pid == pid;
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

gid_t group_of(uid_t user) {
    const passwd* entry = ::getpwuid(user);
    return entry ? entry->pw_gid : static_cast<gid_t>(user);
}

}  // namespace

std::optional<std::string> find_installed_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

bool accepts_connections(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> as_user(uid_t user) {
    const std::optional<std::string> setpriv = find_installed_program("setpriv");
    if (!setpriv) throw std::runtime_error("setpriv is missing (Debian's util-linux has it)");
    return {*setpriv,
            "--reuid=" + std::to_string(user),
            "--regid=" + std::to_string(group_of(user)),
            "--clear-groups",
            "--pdeathsig=KILL",
            "--"};
}

void give_to_user(uid_t user, const std::vector<std::string>& paths) {
    const gid_t group = group_of(user);
    for (const std::string& path : paths) {
        if (::chown(path.c_str(), user, group) != 0) {
            const int error = errno;
            throw std::system_error(error, std::generic_category(), "chown " + path);
        }
    }
}

pid_t DaemonGroups::start(spawn_request request) {
    // The leader of a process group of its own, so that whatever it starts ends with it; in our
    // session, not one of its own, as a new session is scheduled as a group of its own and went
    // without the processor for seconds beside busy programs.
    request.own_group = true;
    const pid_t pid = spawn_child(request).pid;
    leaders_.push_back(pid);
    return pid;
}

bool DaemonGroups::exited(pid_t pid) {
    if (std::find(leaders_.begin(), leaders_.end(), pid) == leaders_.end()) return true;
    if (!has_exited(pid)) return false;
    ::killpg(pid, SIGKILL);
    reap(pid);
    leaders_.erase(std::find(leaders_.begin(), leaders_.end(), pid));
    return true;
}

void DaemonGroups::signal_all(int signal) {
    for (const pid_t leader : leaders_) ::killpg(leader, signal);
}

void DaemonGroups::end_all(int first_signal) {
    for (auto leader = leaders_.rbegin(); leader != leaders_.rend(); ++leader) {
        ::killpg(*leader, first_signal);
        // A stopped process takes its signal once it goes on.
        ::killpg(*leader, SIGCONT);
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        while (!has_exited(*leader) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::killpg(*leader, SIGKILL);
        reap(*leader);
    }
    leaders_.clear();
}

}  // namespace platform
