#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/core/thread.h"
#include "server/core/zr_core.h"

namespace platform {
class MessageBox;
}
class Kill_Client;
class Server_Thread;
class database_file;
class database_saver;
class installation_lock;
struct Default_Login;
struct Login_State;

// Start-up of the server failed; the program ends with `exit_code` after printing what().
// `on_stdout` marks the socket failures, whose "Error found: ..." line goes to standard output.
class startup_error : public std::runtime_error {
  public:
    startup_error(const std::string& what, int exit_code, bool on_stdout = false)
        : std::runtime_error(what), exit_code(exit_code), on_stdout(on_stdout) {}
    int exit_code;
    bool on_stdout;
};

// Where a server process finds its world. `from_environment` gives the real one: the registry
// file of $PLADORN_REGISTRY (or /etc/pladorn/registry), the port of $PLADORN_PORT (or 12345),
// the machine's clock, processes and tone output (whose one line about melodies that cannot
// sound goes to the log), and the registry-driven message box.
struct server_settings {
    std::string registry_file;
    std::uint16_t port = 12345;
    core_services services;
    std::shared_ptr<platform::MessageBox> message_box;

    static server_settings from_environment();
};

// The server's one top-level object. The constructor does the whole start-up: it reads the
// installation directory D from the registry, opens the log D/Logs/pladorn.log, locks the
// installation (D/Data/pladorn.lock, held until the object goes), opens the listening socket on
// 127.0.0.1, loads the database D/Data/pladorn.db or creates a new one with the defaults, and reads
// the default login D/Data/default-login, which it first makes when the first run is still to
// be done ("first_run" is "y" or missing) and the file does not exist; then it publishes the
// properties "tips.path", "help.path", "log.path" and "sounds". Its thread (started with `start`)
// runs the two command threads, the kill-message thread and the 100 ms main cycle, which saves the
// database on the first pass and then at most once a second, and once more when stopped; a save
// writes the file only when what the database records changed since the last one, not when only
// the rules' clock-derived blocked state and time left did. The cycle's saves are written by the
// saver's own thread, so that no pass waits for the disk; the last one, when stopped, is waited
// for. A command that changes the database saves it itself before it answers (`database_saver`).
//
// Stop with `stop_and_join` (or destroy): after its last pass the cycle writes the counts of the
// log lines left out in the last second and saves under g_mutex, then ends and joins the
// command threads and the kill-message thread without holding it, then saves again when a
// command changed the core meanwhile. Sets `g_core` and opens `g_log`.
class Server_Process final : public system_spec::Thread {
  public:
    // Start-up as described above. Throws startup_error when the server cannot run.
    explicit Server_Process(server_settings settings);
    ~Server_Process() override;

    Server_Process(const Server_Process&) = delete;
    Server_Process& operator=(const Server_Process&) = delete;

    // The port the listening socket is bound to.
    std::uint16_t port() const { return port_; }
    // The installation directory, as the registry holds it.
    const std::string& install_dir() const { return install_dir_; }

  protected:
    // The main cycle.
    void run() override;

  private:
    void open_listener();
    void read_install_dir();
    void open_log();
    void open_database();
    // The installation's default login, made first when the first run needs one and there is
    // none. Nothing when there is none or it cannot be read (logged). After `open_database`.
    std::optional<Default_Login> load_default_login();
    void start_new_database();
    void one_pass(bool with_save);
    // Saves what the database records, when it changed. Takes g_mutex.
    void save();
    void stop_threads();

    server_settings settings_;
    int listening_socket_ = -1;
    std::uint16_t port_ = 0;
    std::string install_dir_;
    std::string log_path_;
    std::unique_ptr<installation_lock> lock_;
    std::unique_ptr<database_file> database_file_;
    // Used by the cycle and the command threads, which end before it goes.
    std::unique_ptr<database_saver> saver_;
    std::shared_ptr<Login_State> login_;
    // Used by the cycle's thread only.
    std::vector<std::unique_ptr<Server_Thread>> command_threads_;
    std::unique_ptr<Kill_Client> kill_client_;
    std::string last_cycle_error_;
};

// Creates the one Server_Process with the real settings and starts its thread. Returns false
// when a server already runs or when start-up failed; the failure was printed and
// `startup_exit_code` says how the program should end. Called by the service host.
bool start_server();

// Stops and destroys the server started by `start_server`: the final save has happened when it
// returns. Does nothing when no server runs.
void stop_server();

// The exit code of the last failed `start_server`, 0 when none failed.
int startup_exit_code();
