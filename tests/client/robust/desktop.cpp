/*
 * Runs and watches the child processes of whole-program client tests. child_program starts a
 * program through platform::spawn_process with its standard output and error sent to files, then
 * polls wait4 for its exit code and processor time. private_desktop makes a temporary folder,
 * starts Xvfb there, and can also start openbox and trayer. It drives the display through
 * short-lived xdotool, xprop, wmctrl and import runs, each a child_program whose output file in
 * that folder is read back. Window lookups run an xdotool search, then ask for each window's name
 * and geometry and filter them; the wait functions repeat these lookups until a deadline.
 */
#include "desktop.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "client/proxy/instance_lock.h"
#include "platform/spawn.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that is missing or still empty gives "", which the polling callers read as "not ready
// yet".
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program's full path on PATH, empty when it is not there (posix_spawn needs the path).
std::string find_program(const std::string& program) {
    // With PATH unset, /usr/bin and /bin are searched. Empty PATH entries are skipped rather than
    // read as the current folder.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0)
            return dir + "/" + program;
    return {};
}

}  // namespace

// Entries without '=' are dropped. `extra` is applied second, so it replaces inherited values of
// the same name.
std::map<std::string, std::string> environment_with(
    const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> variables;
    for (const std::string& entry : platform::current_environment()) {
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : extra) variables[name] = value;
    return variables;
}

// The spawn truncates both files, so a base used again (dir/xdotool on every xdotool call) holds
// only the latest run's output.
child_program::child_program(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env,
                             const std::string& output_base)
    : out_path_(output_base + ".out"), err_path_(output_base + ".err") {
    platform::spawn_request request;
    request.argv = argv;
    for (const auto& [name, value] : env) request.env.push_back(name + "=" + value);
    request.output = out_path_;
    request.error_output = err_path_;
    request.truncate_outputs = true;
    pid_ = platform::spawn_process(request);
}

// Killed children are reaped here for up to five seconds, so they do not linger as zombies.
child_program::~child_program() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
    }
}

// Polls with WNOHANG every 20 ms. The result is cached in status_, so later calls return at once
// and never wait on a pid that was already reaped. A child killed by SIGKILL (9) gives 128 + 9 =
// 137. For CPU time, 1 s 300000 µs of user time plus 900000 µs of system time gives 1000 + 1200 =
// 2200 ms.
std::optional<int> child_program::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        rusage usage{};
        const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            cpu_ms_ = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
            break;
        }
        // An interrupted wait is retried. Other errors end the wait with no status, which looks
        // like a timeout to the caller.
        if (done < 0 && errno != EINTR) break;
        // With a zero timeout exactly one wait4 is made, which is what running() relies on.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    return status_;
}

bool child_program::running() {
    // A non-positive pid_ counts as not running.
    return !wait_exit(0ms).has_value() && pid_ > 0;
}

std::string child_program::out() const {
    return read_text(out_path_);
}

std::string child_program::err() const {
    return read_text(err_path_);
}

bool desktop_tools_available() {
    return !find_program("Xvfb").empty() && !find_program("xdotool").empty() &&
           !find_program("trayer").empty();
}

// A non-empty PLADORN_TEST_BIN wins. Otherwise the path comes from the test executable's location:
// /x/tests/t gives /x/bin/pladorn.
std::string client_program_path() {
    const char* bin = std::getenv("PLADORN_TEST_BIN");
    if (bin != nullptr && *bin != '\0') return std::string(bin) + "/pladorn";
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "pladorn")
        .string();
}

private_desktop::private_desktop(const desktop_options& options) {
    std::string pattern = (fs::temp_directory_path() / "pladorn-desktop-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category());
    dir_ = pattern;
    const auto env = environment_with({});
    // The X server takes the first free display number itself and writes it to its standard
    // output once it listens: a number picked here could be taken by a test beside this one
    // between the look and the server's start. Without -noreset the server resets each time
    // its last client leaves, and a client connecting in that moment (the program under test,
    // while the test's xdotool calls come and go) is dropped: "Unable to initialize GTK+".
    server_.emplace(std::vector<std::string>{find_program("Xvfb"), "-displayfd", "1", "-screen",
                                             "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                    env, dir_ + "/xvfb");
    // At most 500 looks 20 ms apart, about ten seconds, and the loop stops early if Xvfb exits.
    // Only a full line counts, because a number still being written could be cut short.
    for (int i = 0; i < 500 && server_->running() && display_.empty(); ++i) {
        const std::string out = read_text(dir_ + "/xvfb.out");
        if (!out.empty() && out.back() == '\n')
            display_ = ":" + out.substr(0, out.size() - 1);
        else
            std::this_thread::sleep_for(20ms);
    }
    // The server's error output goes into the exception message; reset then stops the server.
    if (display_.empty()) {
        const std::string why = server_->err();
        server_.reset();
        throw std::runtime_error("no X server could be started: " + why);
    }
    // Let the server settle before the first client connects.
    for (int i = 0; i < 100 && !xdotool({"getdisplaygeometry"}); ++i)
        std::this_thread::sleep_for(50ms);
    // The readiness loop above gives up without an error, so this check that the server is still
    // alive is the only hard one.
    if (!server_->running()) throw std::runtime_error("the X server ended at start");
    if (options.window_manager) {
        // Its log and session files go to the desktop's folder, not the user's cache.
        window_manager_.emplace(
            std::vector<std::string>{find_program("openbox")},
            environment_with({{"DISPLAY", display_}, {"XDG_CACHE_HOME", dir_ + "/cache"}}),
            dir_ + "/openbox");
        // The manager has taken the screen once it names the current desktop.
        for (int i = 0; i < 200 && window_manager_->running() && !xdotool({"get_desktop"}); ++i)
            std::this_thread::sleep_for(50ms);
        // This is reached either when openbox exits or when the get_desktop polling has run out of
        // tries. Only an exited manager throws.
        if (!window_manager_->running())
            throw std::runtime_error("the window manager ended at start: " +
                                     window_manager_->err());
    }
    // Waits up to ten seconds for a window named exactly "panel", then one more second for
    // "trayer", and otherwise sleeps one second. Nothing here throws when the tray is late.
    if (options.tray) {
        tray_.emplace(std::vector<std::string>{find_program("trayer"), "--edge", "top", "--align",
                                               "right", "--widthtype", "pixel", "--width", "120",
                                               "--heighttype", "pixel", "--height", "24"},
                      environment_with({{"DISPLAY", display_}}), dir_ + "/trayer");
        if (!wait_window("^panel$", false, 10s) && !wait_window("trayer", false, 1s))
            std::this_thread::sleep_for(1s);
    }
}

// The X clients go first, then the server gets SIGTERM and up to five seconds to exit. reset still
// kills it if it is running. The folder is removed last, with errors ignored.
private_desktop::~private_desktop() {
    tray_.reset();
    window_manager_.reset();
    if (server_ && server_->running()) {
        ::kill(server_->pid(), SIGTERM);
        server_->wait_exit(5s);
    }
    server_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::optional<std::string> private_desktop::xdotool(const std::vector<std::string>& args) {
    return x_client("xdotool", args);
}

// Each call spawns a new process on this display and waits up to ten seconds for it. A timeout or
// a non-zero exit gives nullopt, and the child_program destructor kills a child that is still
// running.
std::optional<std::string> private_desktop::x_client(const std::string& program,
                                                     const std::vector<std::string>& args) {
    std::vector<std::string> argv{find_program(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    child_program run(argv, environment_with({{"DISPLAY", display_}}), dir_ + "/" + program);
    const std::optional<int> code = run.wait_exit(10s);
    // An empty optional also compares unequal to 0, so a timeout lands here too.
    if (code != 0) return std::nullopt;
    return read_text(dir_ + "/" + program + ".out");
}

// xdotool search exits non-zero when nothing matches, so any output means at least one match. A
// timeout that has already passed makes no search.
bool private_desktop::wait_window(const std::string& regex, bool visible,
                                  std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> args{"search"};
    if (visible) args.push_back("--onlyvisible");
    args.insert(args.end(), {"--name", regex});
    while (std::chrono::steady_clock::now() < deadline) {
        if (xdotool(args)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// For example, "123 'Main' 400x300+10+20".
std::string window_info::describe() const {
    return id + " '" + name + "' " + std::to_string(width) + "x" + std::to_string(height) + "+" +
           std::to_string(x) + "+" + std::to_string(y);
}

std::string describe(const std::vector<window_info>& windows) {
    if (windows.empty()) return "none";
    std::string text;
    for (const window_info& w : windows) text += (text.empty() ? "" : ", ") + w.describe();
    return text;
}

namespace {

// The value of NAME=value in xdotool's --shell output, or nothing.
std::optional<int> shell_field(const std::string& output, const std::string& name) {
    // Only lines starting with NAME= match, so "X" does not match "WIDTH=640". atoi gives 0 for a
    // value that is not a number.
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + "=", 0) == 0) return std::atoi(line.c_str() + name.size() + 1);
    return std::nullopt;
}

// The width range is mentioned only when it differs from window_query's defaults.
std::string describe(const window_query& query) {
    std::string text = "windows named /" + query.name + "/";
    if (query.pid != 0) text += " of pid " + std::to_string(query.pid);
    if (query.shown) text += ", shown";
    if (query.min_width > 0 || query.max_width < (1 << 20))
        text += ", " + std::to_string(query.min_width) + " to " + std::to_string(query.max_width) +
                " pixels wide";
    return text;
}

}  // namespace

std::vector<window_info> private_desktop::windows(const window_query& query) {
    // --all: xdotool's default joins the pid and the name with "or", which finds every named
    // window of the display.
    std::vector<std::string> args{"search", "--all"};
    if (query.shown) args.push_back("--onlyvisible");
    if (query.pid != 0) args.insert(args.end(), {"--pid", std::to_string(query.pid)});
    args.insert(args.end(), {"--name", query.name});
    std::vector<window_info> found;
    const std::optional<std::string> ids = xdotool(args);
    if (!ids) return found;  // none (xdotool's search fails when it finds nothing)
    std::istringstream lines(*ids);
    // xdotool prints one window id per line.
    for (std::string id; std::getline(lines, id);) {
        if (id.empty()) continue;
        // A window that went away since the search fails these and is left out.
        const std::optional<std::string> name = xdotool({"getwindowname", id});
        const std::optional<std::string> geometry = xdotool({"getwindowgeometry", "--shell", id});
        if (!name || !geometry) continue;
        window_info w;
        w.id = id;
        // Only the first line of getwindowname's output is kept as the name.
        w.name = name->substr(0, name->find('\n'));
        // A missing field becomes 0, so such a window fails any min_width above 0.
        w.x = shell_field(*geometry, "X").value_or(0);
        w.y = shell_field(*geometry, "Y").value_or(0);
        w.width = shell_field(*geometry, "WIDTH").value_or(0);
        w.height = shell_field(*geometry, "HEIGHT").value_or(0);
        if (w.width < query.min_width || w.width > query.max_width) continue;
        // Drops windows lying wholly left of or above the screen: x = -200 with width 200 gives 0,
        // which is left out. The right and bottom edges are not checked.
        if (query.shown && (w.x + w.width <= 0 || w.y + w.height <= 0)) continue;
        // Runs xprop once per window, and only when tooltips are to be skipped.
        if (query.skip_tooltips) {
            const std::optional<std::string> type =
                x_client("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"});
            if (type && type->find("_NET_WM_WINDOW_TYPE_TOOLTIP") != std::string::npos) continue;
        }
        found.push_back(w);
    }
    return found;
}

// At least one look is made, even when the timeout has already passed. The last list found is kept
// for the failure text.
one_window private_desktop::wait_one_window(const window_query& query,
                                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<window_info> found;
    for (;;) {
        found = windows(query);
        if (found.size() == 1) return {found.front(), {}};
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(100ms);
    }
    return {std::nullopt, "wanted exactly one of the " + describe(query) + "; found " +
                              std::to_string(found.size()) + ": " + ::describe(found)};
}

// An empty result means every match went away before the deadline.
std::vector<window_info> private_desktop::wait_no_window(const window_query& query,
                                                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<window_info> found;
    while (!(found = windows(query)).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    return found;
}

// Integer centre: x = 100 with width 41 gives 100 + 20 = 120. The move and the click run in one
// xdotool call.
bool private_desktop::click(const window_info& window, int button) {
    return xdotool({"mousemove", std::to_string(window.x + window.width / 2),
                    std::to_string(window.y + window.height / 2), "click", std::to_string(button)})
        .has_value();
}

bool private_desktop::keys(const std::vector<std::string>& names) {
    // 60 ms between key presses.
    std::vector<std::string> args{"key", "--delay", "60"};
    args.insert(args.end(), names.begin(), names.end());
    return xdotool(args).has_value();
}

bool private_desktop::type(const std::string& text) {
    // 40 ms between typed characters.
    return xdotool({"type", "--delay", "40", text}).has_value();
}

bool private_desktop::activate(const window_info& window) {
    // --sync makes xdotool wait until the window is active before it exits.
    return xdotool({"windowactivate", "--sync", window.id}).has_value();
}

bool private_desktop::close_window(const window_info& window) {
    // -i makes wmctrl read the id as a numeric window id, not a title.
    child_program run({find_program("wmctrl"), "-i", "-c", window.id},
                      environment_with({{"DISPLAY", display_}}), dir_ + "/wmctrl");
    return run.wait_exit(10s) == 0;
}

bool private_desktop::screenshot(const std::string& png) {
    // The capture gets 30 seconds, longer than the ten given to other X clients.
    child_program import({find_program("import"), "-window", "root", png},
                         environment_with({{"DISPLAY", display_}}), dir_ + "/import");
    return import.wait_exit(30s) == 0;
}

bool program_on_path(const std::string& name) {
    return !find_program(name).empty();
}

std::map<std::string, std::string> client_environment(
    const private_desktop& desktop, const std::string& home, uint16_t port,
    const std::string& registry_file, const std::map<std::string, std::string>& extra) {
    // 40 attempts 250 ms apart give the client about ten seconds to reach the server.
    std::map<std::string, std::string> env{{"DISPLAY", desktop.display()},
                                           {"HOME", home},
                                           {"PLADORN_PORT", std::to_string(port)},
                                           {"PLADORN_REGISTRY", registry_file},
                                           {"PLADORN_CONNECT_ATTEMPTS", "40"},
                                           {"PLADORN_CONNECT_DELAY_MS", "250"},
                                           {"NO_AT_BRIDGE", "1"}};
    // The single-instance lock's folder: the runtime folder that the test run inherits would
    // make the clients of tests running side by side keep one another from starting.
    env["XDG_RUNTIME_DIR"] = home;
    // `extra` goes on after XDG_RUNTIME_DIR, so a test can replace it. The result is then laid
    // over the inherited environment, where these values win.
    for (const auto& [name, value] : extra) env[name] = value;
    return environment_with(env);
}

// The home serves as both arguments, matching client_environment's use of the home as runtime
// folder.
bool client_lock_held(const std::string& home) {
    return instance_lock(instance_lock_path(home, home)).another_running();
}

namespace {

// The socket inodes of the process's open descriptors.
std::set<std::string> socket_inodes(pid_t pid) {
    // A process that has gone away gives an empty set.
    std::set<std::string> inodes;
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        std::error_code error;
        // A target such as "socket:[12345]" gives "12345": it skips the 8-character prefix and
        // drops the closing bracket.
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// True when /proc/net/tcp lists one of `inodes` as established to `port`.
bool established_to(const std::set<std::string>& inodes, uint16_t port) {
    // Only the IPv4 table is read.
    std::istringstream table(read_text("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the column names
    char remote_port[8];
    // Port 8080 gives ":1F90", compared with the end of a remote field such as "0100007F:1F90".
    // State "01" is an established connection.
    std::snprintf(remote_port, sizeof remote_port, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const bool to_port = remote.size() >= 5 && remote.substr(remote.size() - 5) == remote_port;
        if (to_port && state == "01" && inodes.count(inode) != 0) return true;
    }
    return false;
}

}  // namespace

// The do-while makes at least one check, even with a zero timeout, and rechecks every 20 ms.
bool wait_connected(pid_t pid, uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (established_to(socket_inodes(pid), port)) return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}
