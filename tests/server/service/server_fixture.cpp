/*
 * Runs the real server program as a child process for the service tests and manages the files and
 * processes around it. temp_installation makes a throwaway root holding the installation folder,
 * with Data and Logs, and a registry file that points at it. server_child starts the server with
 * that registry, a port and a datagram socket that stands in for the service manager's
 * notification socket, then waits on that socket for READY=1. running_server joins the two with an
 * optional default login, while child_process and game_process start games and report what ended
 * them. The destructors kill and reap children still running, and the installation's destructor
 * removes its whole root, where the children's output files also lie.
 */
#include "server_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/processes.h"
#include "platform/socket.h"
#include "platform/spawn.h"
#include "tests/test_game.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string registry_text_for(const std::string& dir) {
    return "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"" + dir + "\"\n";
}

}  // namespace

temp_installation::temp_installation() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pdsrv-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category());
    // The root holds the installation folder D and the registry file, and server_child also puts
    // the children's output and socket files there, so one remove_all clears them all.
    root_ = pattern;
    dir_ = root_ + "/D";
    registry_ = root_ + "/registry";
    fs::create_directories(dir_ + "/Data");
    fs::create_directories(dir_ + "/Logs");
    write_registry(registry_text_for(dir_));
}

temp_installation::~temp_installation() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void temp_installation::write_registry(const std::string& text) const {
    write_text(registry_, text);
}

void temp_installation::write_default_login(const std::string& name, const std::string& password,
                                            unsigned mode) const {
    write_text(default_login_path(), name + "\n" + password + "\n");
    ::chmod(default_login_path().c_str(), mode);
}

void temp_installation::write_database(const std::vector<std::uint8_t>& image) const {
    write_text(database_path(), std::string(image.begin(), image.end()));
}

std::string temp_installation::read_log() const {
    return read_file(log_path());
}

std::string temp_installation::read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> temp_installation::list(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::uint16_t free_port() {
    // Below the range that the kernel takes the local ports of outgoing connections from: the
    // tests that open connections by the thousand run beside the others, and would otherwise
    // take a port chosen here before the server it is for binds it.
    unsigned first_local = 0;
    // Only the first number of the range is read; if the file cannot be read, the value stays 0
    // and the kernel picks the port below.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_local;
    constexpr unsigned lowest = 10000;
    // Needs at least 1000 ports to choose from. With a range starting at 32768, ports come from
    // 10000 to 32767, and each is probed by binding a listener that is closed at once.
    if (first_local > lowest + 1000) {
        thread_local std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<unsigned> pick(lowest, first_local - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto port = static_cast<std::uint16_t>(pick(random));
            try {
                int fd = platform::make_listener(port, 1);
                platform::close_socket(fd);
                return port;
            } catch (const std::system_error&) {
                // taken; try another
            }
        }
    }
    // Port 0 lets the kernel choose; the bound port is read back before the listener closes.
    int fd = platform::make_listener(0, 1);
    const std::uint16_t port = platform::bound_port(fd);
    platform::close_socket(fd);
    return port;
}

std::map<std::string, std::string> preloading(const std::string& library,
                                              std::map<std::string, std::string> more) {
    // Options already set are kept and verify_asan_link_order=0 is appended, so a sanitizer build
    // does not reject a library preloaded ahead of its runtime; when ASAN_OPTIONS is unset, the
    // value becomes :verify_asan_link_order=0.
    const char* asan = std::getenv("ASAN_OPTIONS");
    more["LD_PRELOAD"] = library;
    more["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    return more;
}

std::map<std::string, std::string> failing_database_syncs(const std::string& library,
                                                          const std::string& flag, int delay_ms) {
    // The variables give the preloaded library the name of the file whose syncs it acts on, the
    // flag file, and the delay in milliseconds.
    return preloading(library, {{"SYNC_FAULTS_FAIL_FILE", "pladorn.db.new"},
                                {"SYNC_FAULTS_FAIL_WHILE", flag},
                                {"SYNC_FAULTS_DELAY_MS", std::to_string(delay_ms)}});
}

std::string server_program_path() {
    // A non-empty PLADORN_TEST_BIN overrides the folder; otherwise the server is looked for in
    // bin, beside the folder that holds the test executable.
    const char* bin = std::getenv("PLADORN_TEST_BIN");
    if (bin && *bin) return std::string(bin) + "/pdserver-kestrin";
    // Tests land in <build>/tests, the programs in <build>/bin.
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
            "pdserver-kestrin")
        .string();
}

server_child::server_child(const temp_installation& installation, std::uint16_t port,
                           const std::map<std::string, std::string>& env)
    : port_(port) {
    // The pid and the counter keep the file names of several servers apart, both within one test
    // process and across processes.
    static int counter = 0;
    const std::string stem = installation.dir() + "/../child-" + std::to_string(::getpid()) + "-" +
                             std::to_string(++counter);
    out_path_ = stem + ".out";
    err_path_ = stem + ".err";
    // weakly_canonical drops the .. so the bound path is a plain one, and it is that form whose
    // length is checked against sun_path.
    notify_path_ = fs::weakly_canonical(stem + ".notify").string();

    // The server reports "READY=1" here once it runs, as it would to systemd.
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (notify_path_.size() >= sizeof address.sun_path)
        throw std::runtime_error("notify socket path too long: " + notify_path_);
    std::strcpy(address.sun_path, notify_path_.c_str());
    if (notify_fd_ < 0 ||
        ::bind(notify_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::system_error(errno, std::generic_category(), "notify socket");

    // The inherited environment goes in first, then the three variables set here, then env, so for
    // the same name each later source wins over the earlier ones.
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    variables["PLADORN_REGISTRY"] = installation.registry_file();
    variables["PLADORN_PORT"] = std::to_string(port);
    variables["NOTIFY_SOCKET"] = notify_path_;
    for (const auto& [name, value] : env) variables[name] = value;
    platform::spawn_request request;
    request.argv = {server_program_path()};
    for (const auto& [name, value] : variables) request.env.push_back(name + "=" + value);
    request.output = out_path_;
    request.error_output = err_path_;
    request.truncate_outputs = true;
    // A constructor that throws gets no destructor call, so the socket is closed here before the
    // exception is rethrown.
    try {
        pid_ = platform::spawn_process(request);
    } catch (const std::system_error&) {
        ::close(notify_fd_);
        throw;
    }
}

server_child::~server_child() {
    // Kills only a child whose exit was not yet collected; waitpid is retried on EINTR so the
    // child is reaped.
    if (!exit_status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (notify_fd_ >= 0) ::close(notify_fd_);
    ::unlink(notify_path_.c_str());
}

bool server_child::wait_ready(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A zero timeout makes a single check, so a server that exited before reporting readiness
        // ends the wait at once.
        if (wait_exit(std::chrono::milliseconds(0))) return false;
        pollfd fd{notify_fd_, POLLIN, 0};
        // Polls in 20 ms slices so the exit check runs between them; datagrams without READY=1 are
        // dropped and the wait goes on.
        if (::poll(&fd, 1, 20) > 0) {
            char message[256];
            const ssize_t got = ::recv(notify_fd_, message, sizeof message - 1, 0);
            if (got > 0 &&
                std::string(message, static_cast<size_t>(got)).find("READY=1") != std::string::npos)
                return true;
        }
    }
    return false;
}

std::optional<int> server_child::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // The exit code is kept as is, or becomes 128 plus the signal number, as shells report
            // it: a SIGTERM end gives 143.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        // Any waitpid error other than EINTR, such as a pid that is not this process's child, ends
        // the wait with no status.
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int server_child::stop(int signal_number, std::chrono::milliseconds timeout) {
    if (!exit_status_) ::kill(pid_, signal_number);
    std::optional<int> status = wait_exit(timeout);
    if (!status) throw std::runtime_error("server did not exit after the signal");
    return *status;
}

std::string server_child::out() const {
    return temp_installation::read_file(out_path_);
}

std::string server_child::err() const {
    return temp_installation::read_file(err_path_);
}

running_server::running_server(std::optional<std::pair<std::string, std::string>> login) {
    if (login) installation_.write_default_login(login->first, login->second);
    child_ = std::make_unique<server_child>(installation_);
    if (!child_->wait_ready())
        throw std::runtime_error("server did not start: " + child_->out() + child_->err());
}

running_server::~running_server() {
    if (child_ && !child_->wait_exit(std::chrono::milliseconds(0))) child_->stop();
}

int running_server::stop() {
    return child_->stop();
}

std::string write_game_file(const std::string& path) {
    return test_game::write_test_game(path, "pladorn-test-game");
}

child_process::child_process(std::vector<std::string> argv) {
    platform::spawn_request request;
    request.argv = std::move(argv);
    request.env = platform::current_environment();
    pid_ = platform::spawn_process(request);
}

child_process::~child_process() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// Returns 0 while the child runs, the signal number if a signal ended it, and -1 if it exited on
// its own; once collected, the status is kept, since a reaped pid cannot be waited for again.
int child_process::ended_by() {
    if (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return 0;
        status_ = status;
    }
    return WIFSIGNALED(*status_) ? WTERMSIG(*status_) : -1;
}

bool child_process::runs(const std::string& path) const {
    std::error_code ec;
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
    // A prefix match on the /proc exe link, so a target shown with a (deleted) suffix still
    // matches; the result is false once the process is gone.
    return !ec && exe.rfind(path, 0) == 0;
}

namespace {

// Puts the game's file in place and returns the command that starts it.
std::vector<std::string> placed_game(const std::string& path, const std::string& copy_of) {
    // Three cases: an empty copy_of writes a fresh game file, another path gets a copy made
    // executable for the owner only, and copy_of equal to path uses the file already there.
    if (copy_of.empty()) {
        write_game_file(path);
    } else if (copy_of != path) {
        fs::copy_file(copy_of, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms::owner_all);
    }
    return {path, "60"};
}

}  // namespace

// The file is placed before child_process's constructor runs, since the base class is built first,
// from the command that placed_game returns.
game_process::game_process(const std::string& path, const std::string& copy_of)
    : child_process(placed_game(path, copy_of)), path_(path) {}
