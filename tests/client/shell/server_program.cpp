/*
 * Starts the server program on a throwaway installation for window tests and stops it again. The
 * constructor lays out the installation, picks a free port, spawns the program with an environment
 * naming both, and polls until it accepts a connection. stop sends SIGTERM and reaps the child,
 * and the destructor stops it before deleting the whole root.
 */
#include "server_program.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/smstream.h"
#include "platform/socket.h"
#include "platform/spawn.h"

namespace fs = std::filesystem;

std::string server_program() {
    const char* bin = std::getenv("PLADORN_TEST_BIN");
    if (bin != nullptr && *bin != '\0') return std::string(bin) + "/pdserver-kestrin";
    // Without the variable, the path climbs two levels from the test's own executable: a test at
    // B/t/test finds B/bin/pdserver-kestrin.
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
            "pdserver-kestrin")
        .string();
}

ServerProgram::ServerProgram(std::optional<std::pair<std::string, std::string>> login,
                             const std::map<std::string, std::string>& env) {
    std::string pattern = (fs::temp_directory_path() / "pladorn-shell-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern names the created directory afterwards.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category());
    root_ = pattern;
    dir_ = root_ + "/D";
    registry_ = root_ + "/registry";
    fs::create_directories(dir_ + "/Data");
    fs::create_directories(dir_ + "/Logs");
    std::ofstream(registry_) << "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"" << dir_ << "\"\n";
    if (login) {
        const std::string path = dir_ + "/Data/default-login";
        std::ofstream(path) << login->first << "\n" << login->second << "\n";
        ::chmod(path.c_str(), 0600);
    }
    {
        // Binding port 0 lets the system choose a free port; it is read back and the listener
        // closed so the server can bind it.
        int fd = platform::make_listener(0, 1);
        port_ = platform::bound_port(fd);
        platform::close_socket(fd);
    }
    std::map<std::string, std::string> variables;
    for (const std::string& entry : platform::current_environment()) {
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    variables.erase("NOTIFY_SOCKET");
    variables["PLADORN_REGISTRY"] = registry_;
    variables["PLADORN_PORT"] = std::to_string(port_);
    // Entries of env are written last, so they override both the inherited variables and the two
    // set above.
    for (const auto& [name, value] : env) variables[name] = value;
    platform::spawn_request request;
    request.argv = {server_program()};
    for (const auto& [name, value] : variables) request.env.push_back(name + "=" + value);
    request.output = root_ + "/server.out";
    request.error_output = root_ + "/server.err";
    pid_ = platform::spawn_process(request);
    // Ready once it accepts a connection.
    for (int i = 0; i < 200; ++i) {
        // Up to 200 probes 50 ms apart give the server about ten seconds.
        smstream probe(platform::loopback_address(port_));
        probe.open();
        if (probe.is_connected()) {
            probe.close();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    throw std::runtime_error("the server did not start");
}

void ServerProgram::stop() {
    // pid_ is -1 after a stop, so the destructor's later call does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

ServerProgram::~ServerProgram() {
    stop();
    std::error_code ignored;
    // Errors are ignored so the destructor never throws.
    fs::remove_all(root_, ignored);
}
