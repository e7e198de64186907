// Helpers for whole-program tests of the server: a temporary installation tree with its own
// registry file, and the server program started on it as a child process on a free port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/core/zr_core.h"

// A temporary installation directory D with Data/ and Logs/, and a registry file naming D. The
// whole tree is removed by the destructor.
class temp_installation {
  public:
    temp_installation();
    ~temp_installation();
    temp_installation(const temp_installation&) = delete;
    temp_installation& operator=(const temp_installation&) = delete;

    // D, the installation directory.
    const std::string& dir() const { return dir_; }
    // The registry file (outside D), for PLADORN_REGISTRY.
    const std::string& registry_file() const { return registry_; }
    std::string database_path() const { return dir_ + "/Data/pladorn.db"; }
    std::string log_path() const { return dir_ + "/Logs/pladorn.log"; }
    std::string default_login_path() const { return dir_ + "/Data/default-login"; }

    // Replaces the registry file's text.
    void write_registry(const std::string& text) const;
    // Writes D/Data/default-login with the name and password on two lines and the given mode.
    void write_default_login(const std::string& name, const std::string& password,
                             unsigned mode = 0600) const;
    // Writes the database file with the given bytes.
    void write_database(const std::vector<std::uint8_t>& image) const;

    // The log file's text ("" when it does not exist).
    std::string read_log() const;
    // The bytes of a file ("" when it does not exist).
    static std::string read_file(const std::string& path);
    // The names in a folder, sorted.
    static std::vector<std::string> list(const std::string& folder);

  private:
    std::string root_;  // parent of D and of the registry file
    std::string dir_;
    std::string registry_;
};

// A port on 127.0.0.1 that was free a moment ago, from below the kernel's range for the local
// ports of outgoing connections.
std::uint16_t free_port();

// The server program: $PLADORN_TEST_BIN/pdserver-kestrin, else bin/ beside the test's folder.
std::string server_program_path();

// The environment entries that preload `library` into the server program, with `more` beside
// them. The library comes first in the load order, where a sanitized build wants its runtime;
// the runtime is told to accept that.
std::map<std::string, std::string> preloading(const std::string& library,
                                              std::map<std::string, std::string> more = {});

// The environment entries that preload the sync-watching `library` so that the syncs of the
// server's new database file fail, `delay_ms` late as a failing disk takes its time, while the
// file `flag` exists.
std::map<std::string, std::string> failing_database_syncs(const std::string& library,
                                                          const std::string& flag, int delay_ms);

// The server program running as a child process on a temporary installation, with its own
// PLADORN_REGISTRY, PLADORN_PORT and a NOTIFY_SOCKET of its own through which it tells that it
// runs. Standard output and error go to files. The destructor kills a server still running.
class server_child {
  public:
    // Starts the server; `env` adds or replaces environment variables. Does not wait.
    explicit server_child(const temp_installation& installation, std::uint16_t port = free_port(),
                          const std::map<std::string, std::string>& env = {});
    ~server_child();
    server_child(const server_child&) = delete;
    server_child& operator=(const server_child&) = delete;

    // Waits until the server reports that it runs ("READY=1"); false when it exited first or the
    // time ran out.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends a signal (SIGTERM by default) and waits for the exit; returns the exit status.
    int stop(int signal_number = 15, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the exit: the exit code, 128 + the signal for a killed server, or nothing when
    // the time ran out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    std::string out() const;  // what it wrote to standard output so far
    std::string err() const;  // what it wrote to standard error so far

  private:
    std::string out_path_;
    std::string err_path_;
    std::string notify_path_;
    int notify_fd_ = -1;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    std::uint16_t port_;
};

// A new installation, the server started on it and waited for; stops it at the end. The one
// call the protocol tests need: `running_server server; protocol_client c(server.port());`.
class running_server {
  public:
    // Writes the default login first when one is given. Throws when the server does not start.
    explicit running_server(
        std::optional<std::pair<std::string, std::string>> login = std::nullopt);
    ~running_server();

    std::uint16_t port() const { return child_->port(); }
    const temp_installation& installation() const { return installation_; }
    server_child& child() { return *child_; }
    // Stops the server with SIGTERM and returns its exit status.
    int stop();

  private:
    temp_installation installation_;
    std::unique_ptr<server_child> child_;
};

// A core on fake services (clock, processes, tones), for reading and making database files.
std::unique_ptr<zr_core> make_test_core();

// The core stored in a database file; throws when it cannot be read.
std::unique_ptr<zr_core> load_database_file(const std::string& path);

// Writes a program the server can see run and close at `path`: a copy of sleep whose size and
// checksum are its own (tests/test_game.h), since a plain copy would make a server run as root
// treat every sleep on the machine as a copy of the game and end it. Returns the path.
std::string write_game_file(const std::string& path);

// A process started with `argv` and the test's environment; the destructor kills and reaps it
// if it still runs.
class child_process {
  public:
    explicit child_process(std::vector<std::string> argv);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // The signal that ended it, -1 when it exited, or 0 while it runs.
    int ended_by();
    pid_t pid() const { return pid_; }
    // True once the process runs `path` (its exe link names it, " (deleted)" or not).
    bool runs(const std::string& path) const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A game started with 60: the file `write_game_file` makes at `path`, or, with `copy_of`, the
// bytes of that file at `path` (a renamed copy, of the same size and checksum; the file itself
// when `copy_of` is `path`).
class game_process : public child_process {
  public:
    explicit game_process(const std::string& path, const std::string& copy_of = "");

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};
