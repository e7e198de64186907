#include "platform/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace platform {
namespace {

// The argument and environment vectors of a request, as exec takes them. Made before a fork:
// the child of a threaded process may only make system calls.
struct exec_vectors {
    explicit exec_vectors(const spawn_request& request) {
        for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    std::vector<char*> argv;
    std::vector<char*> envp;
};

int output_flags(const spawn_request& request) {
    return O_WRONLY | O_CREAT | (request.truncate_outputs ? O_TRUNC : O_APPEND);
}

// A connected pair of stream sockets, close-on-exec: [0] for us, [1] for the child.
void make_connection(UniqueFd& ours, UniqueFd& theirs, const std::string& program) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::generic_category(), program);
    ours = UniqueFd(pair[0]);
    theirs = UniqueFd(pair[1]);
}

// In the child: tells the parent why the program did not start, and ends.
[[noreturn]] void report_failure(int report, int err) {
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// In the child after the fork: system calls only, no allocation, no lock.
[[noreturn]] void child_after_fork(pid_t parent, const spawn_request& request,
                                   const exec_vectors& vectors, int input, int output, int report) {
    auto fail = [report](int err) { report_failure(report, err); };
    // Armed before anything else; a parent that died before this leaves us with another one.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    if (request.own_group) {
        if (::setpgid(0, 0) != 0) fail(errno);
        // Without a controlling terminal, /dev/tty cannot be opened: nothing to leave.
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty >= 0) {
            if (::ioctl(tty, TIOCNOTTY) != 0) fail(errno);
            ::close(tty);
        }
    }
    // The forking thread's policy and nice value are inherited: a raised one is brought back to
    // normal, which needs no privilege (a lowered one is left, as raising it would).
    const int policy = ::sched_getscheduler(0);
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        const sched_param normal{};
        if (::sched_setscheduler(0, SCHED_OTHER, &normal) != 0) fail(errno);
    }
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && nice < 0 && ::setpriority(PRIO_PROCESS, 0, 0) != 0) fail(errno);

    // The report descriptor must stay (close-on-exec) above every descriptor given to the child.
    const int flags = output_flags(request);
    auto place = [&](int fd, int target) {
        if (fd == target) {
            if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
        } else if (::dup2(fd, target) < 0) {
            fail(errno);
        }
    };
    auto place_file = [&](const char* path, int open_flags, int target) {
        const int fd = ::open(path, open_flags | O_CLOEXEC, 0600);
        if (fd < 0) fail(errno);
        place(fd, target);
    };
    if (input >= 0) {
        place(input, STDIN_FILENO);
    } else {
        place_file("/dev/null", O_RDONLY, STDIN_FILENO);
    }
    if (output >= 0) {
        place(output, STDOUT_FILENO);
    } else if (request.output) {
        place_file(request.output->c_str(), flags, STDOUT_FILENO);
    }
    if (request.error_output) place_file(request.error_output->c_str(), flags, STDERR_FILENO);
    // Nothing of ours is inherited: the report descriptor is close-on-exec, everything above 2
    // but it is closed now.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &default_action, nullptr);  // some refuse
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    ::execve(vectors.argv[0], vectors.argv.data(), vectors.envp.data());
    report_failure(report, errno);
}

}  // namespace

pid_t spawn_process(const spawn_request& request) {
    if (request.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn");
    const int flags = output_flags(request);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (request.output)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, request.output->c_str(), flags,
                                         0600);
    if (request.error_output)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, request.error_output->c_str(),
                                         flags, 0600);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    exec_vectors vectors(request);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, vectors.argv[0], &actions, &attributes, vectors.argv.data(),
                                 vectors.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), request.argv[0]);
    return pid;
}

spawned_child spawn_child(const spawn_request& request) {
    if (request.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn");
    const std::string& program = request.argv[0];
    spawned_child child;
    UniqueFd child_input, child_output;
    if (request.connect_input) make_connection(child.input, child_input, program);
    if (request.connect_output) make_connection(child.output, child_output, program);
    // The child writes the errno of a failed start here; a successful exec closes it.
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), program);
    UniqueFd report_read(report_pipe[0]), report_write(report_pipe[1]);

    // posix_spawn cannot arm the parent-death signal, so this one forks.
    const exec_vectors vectors(request);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), program);
    if (pid == 0) {
        child_after_fork(parent, request, vectors, child_input.get(), child_output.get(),
                         report_write.get());
    }
    report_write.close_now();
    child_input.close_now();
    child_output.close_now();

    int err = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(err, std::generic_category(), program);
    }
    child.pid = pid;
    return child;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

}  // namespace platform
