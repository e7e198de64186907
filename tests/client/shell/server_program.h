// The real server program on a temporary installation, for the client's window tests. (The
// server's own fixture links the server's code, whose log object shares a name with a function
// of the toolkit's GLib, so the window tests start the program on their own.)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

class ServerProgram {
  public:
    // Lays out D/Data, D/Logs and a registry file naming D, writes the default administrator
    // login when one is given, starts $PLADORN_TEST_BIN/pdserver-kestrin on a free port and
    // waits until it accepts connections. Throws when it does not start.
    explicit ServerProgram(std::optional<std::pair<std::string, std::string>> login,
                           const std::map<std::string, std::string>& env = {});
    // Stops the server (SIGTERM) and removes the installation.
    ~ServerProgram();
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& dir() const { return dir_; }
    const std::string& registry_file() const { return registry_; }
    // Stops the server now and waits for it.
    void stop();

  private:
    std::string root_, dir_, registry_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// The server program's path: $PLADORN_TEST_BIN/pdserver-kestrin, else ../bin beside the test.
std::string server_program();
