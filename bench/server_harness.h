// Whole-program measurements of the server: a temporary installation with its own registry
// file, the server program started on it as a child on a free port, a crowd of idle processes,
// the CPU time and the bytes written of a process from /proc/<pid>, and a count of the database
// file's replacements. Everything started here is ended by pid
// in a destructor, so a benchmark that fails half-way leaves nothing running.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/protocol.h"
#include "common/smstream.h"
#include "platform/socket.h"
#include "platform/spawn.h"

extern char** environ;

namespace bench {

/// A temporary installation folder D (with Data/ and Logs/) and a registry file naming it. The
/// whole tree is removed by the destructor.
class temp_installation {
  public:
    temp_installation() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/pladorn-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        dir_ = root_ + "/install";
        std::filesystem::create_directories(dir_ + "/Data");
        std::filesystem::create_directories(dir_ + "/Logs");
        registry_ = root_ + "/registry";
        write_file(registry_, "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"" + dir_ + "\"\n");
    }
    ~temp_installation() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    temp_installation(const temp_installation&) = delete;
    temp_installation& operator=(const temp_installation&) = delete;

    const std::string& root() const { return root_; }
    const std::string& dir() const { return dir_; }
    const std::string& registry_file() const { return registry_; }
    std::string database_path() const { return dir_ + "/Data/pladorn.db"; }

    static void write_file(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush()) throw std::runtime_error("cannot write " + path);
    }

  private:
    std::string root_;
    std::string dir_;
    std::string registry_;
};

/// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = platform::loopback_address(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

/// The server program: $PLADORN_SERVER_BIN, else pdserver-kestrin beside this executable.
inline std::string server_program_path() {
    if (const char* given = std::getenv("PLADORN_SERVER_BIN"); given && *given) return given;
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pdserver-kestrin")
        .string();
}

/// Spawns `argv` with the given environment, standard input from /dev/null and standard
/// output and error to `output` ("/dev/null" when empty). Throws when it cannot be started.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& output = "") {
    platform::spawn_request request;
    request.argv = argv;
    request.env = env;
    request.output = output.empty() ? "/dev/null" : output;
    request.error_output = request.output;
    return platform::spawn_process(request);
}

/// Waits up to `timeout` for a child to end; true when it was reaped.
inline bool reap(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// Ends a child of ours: `first` (SIGTERM), then SIGKILL when it has not ended in `grace`.
inline void end_child(pid_t pid, int first = SIGTERM,
                      std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (pid <= 0) return;
    ::kill(pid, first);
    if (reap(pid, grace)) return;
    ::kill(pid, SIGKILL);
    reap(pid, std::chrono::seconds(10));
}

/// The server program running on an installation, with its own registry file and port. The
/// destructor stops it with SIGTERM (SIGKILL after ten seconds).
class server_child {
  public:
    explicit server_child(const temp_installation& installation)
        : port_(free_port()), output_(installation.root() + "/server.out") {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("PLADORN_", 0) == 0 || entry.rfind("NOTIFY_SOCKET=", 0) == 0) continue;
            env.push_back(entry);
        }
        env.push_back("PLADORN_REGISTRY=" + installation.registry_file());
        env.push_back("PLADORN_PORT=" + std::to_string(port_));
        pid_ = spawn({server_program_path()}, env, output_);
        wait_ready();
    }
    ~server_child() { end_child(pid_); }
    server_child(const server_child&) = delete;
    server_child& operator=(const server_child&) = delete;

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }

  private:
    // Ready once a connection is accepted and answered; the server listens before it loads.
    void wait_ready() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("the server ended at start; see " + output_);
            }
            try {
                smstream probe(platform::loopback_address(port_));
                probe.open();
                if (probe.is_connected()) {
                    write_string(probe, command_name::get_progs_count);
                    probe.flush();
                    read_int32(probe);  // the status
                    read_int32(probe);  // the count
                    return;
                }
            } catch (const stream_exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the server did not answer in time; see " + output_);
    }

    pid_t pid_ = -1;
    std::uint16_t port_;
    std::string output_;
};

/// `count` idle processes (`sleep`) that stand for the rest of a busy machine; all are ended by
/// pid when the object goes. At most 2000.
class idle_processes {
  public:
    explicit idle_processes(int count) {
        if (count < 0 || count > 2000) throw std::invalid_argument("idle process count");
        const std::string sleep_program = find_sleep();
        try {
            for (int i = 0; i < count; ++i) pids_.push_back(spawn({sleep_program, "3600"}, {}));
        } catch (...) {
            end_all();
            throw;
        }
    }
    ~idle_processes() { end_all(); }
    idle_processes(const idle_processes&) = delete;
    idle_processes& operator=(const idle_processes&) = delete;

    std::size_t size() const { return pids_.size(); }

  private:
    static std::string find_sleep() {
        for (const char* candidate : {"/bin/sleep", "/usr/bin/sleep"})
            if (::access(candidate, X_OK) == 0) return candidate;
        throw std::runtime_error("no sleep program");
    }
    void end_all() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) reap(pid, std::chrono::seconds(10));
        pids_.clear();
    }
    std::vector<pid_t> pids_;
};

/// User plus system CPU time of a process so far, in seconds, from /proc/<pid>/stat.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error("cannot read /proc stat");
    // The command name in parentheses may hold blanks; the fields after it are plain.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int number = 3; rest >> field; ++number) {
        if (number == 14) utime = std::stoull(field);
        if (number == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// The bytes a process caused to be sent to the storage layer so far ("write_bytes" of
/// /proc/<pid>/io): what its writes cost the disk, whatever the page cache does with them.
inline std::uint64_t written_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "write_bytes:") return value;
    throw std::runtime_error("cannot read /proc io");
}

/// Counts how often a file of a folder is replaced by a rename over it, as every save of the
/// database does, from the moment of construction. A thread reads the kernel's notifications as
/// they come: the kernel merges a notification into an identical one still unread, and saves
/// come at least 100 ms apart, so none is missed.
class replacement_counter {
  public:
    replacement_counter(const std::string& folder, std::string name)
        : name_(std::move(name)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot watch " + folder);
        }
        reader_ = std::thread([this] { read_until_stopped(); });
    }
    ~replacement_counter() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    replacement_counter(const replacement_counter&) = delete;
    replacement_counter& operator=(const replacement_counter&) = delete;

    /// The replacements seen so far.
    long count() const { return count_.load(); }

  private:
    void read_until_stopped() {
        alignas(inotify_event) char buffer[4096];
        while (!stop_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name_ == event->name) ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::string name_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<long> count_{0};
    std::thread reader_;
};

}  // namespace bench
