#include "server/service/server_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/installation.h"
#include "platform/error.h"
#include "platform/message_box.h"
#include "platform/registry.h"
#include "platform/socket.h"
#include "server/core/kill_client.h"
#include "server/core/log.h"
#include "server/core/server_globals.h"
#include "server/service/auth.h"
#include "server/service/database_file.h"
#include "server/service/database_saver.h"
#include "server/service/default_login.h"
#include "server/service/defaults.h"
#include "server/service/installation_lock.h"
#include "server/service/server_thread.h"

namespace {

constexpr size_t registry_value_limit = 1024;
constexpr const char* sounds_list = "<None>,Alarm,Alarm2,Siren,Phone";
// The least time between two saves of the main cycle.
constexpr std::chrono::seconds save_interval{1};

}  // namespace

server_settings server_settings::from_environment() {
    server_settings settings;
    settings.registry_file = platform::Registry::default_path();
    settings.port = platform::control_port();
    // The log is open by the time a melody plays.
    settings.services = system_core_services(settings.registry_file,
                                             [](const std::string& why) { g_log.timed_line(why); });
    settings.message_box = platform::make_message_box(installation_key, settings.registry_file);
    return settings;
}

Server_Process::Server_Process(server_settings settings) : settings_(std::move(settings)) {
    read_install_dir();
    open_log();
    // Before the port is opened and the database read: a second server on this installation
    // ends here and says why, whichever port it was given (the usual one is the first's, which
    // would otherwise fail first as a port in use).
    lock_ = std::make_unique<installation_lock>(install_dir_ + "/Data/pladorn.lock");
    open_listener();
    try {
        open_database();
        // After the database: whether the first run is still to be done decides whether a
        // missing default login is made.
        login_ = std::make_shared<Login_State>(load_default_login());
    } catch (...) {
        platform::close_socket(listening_socket_);
        throw;
    }

    // Published at every start, whatever the database held: the client opens these paths.
    const std::string tips_dir = install_dir_ + "/";
    g_core->set_property("tips.path", tips_dir);
    g_core->set_property("help.path", tips_dir);
    g_core->set_property("log.path", log_path_);
    g_core->set_property("sounds", sounds_list);
}

Server_Process::~Server_Process() {
    // run() uses the members below, so the thread ends before they go.
    stop_and_join();
    platform::close_socket(listening_socket_);
}

void Server_Process::open_listener() {
    try {
        listening_socket_ = platform::make_listener(settings_.port, 2);
        port_ = platform::bound_port(listening_socket_);
    } catch (const std::system_error& e) {
        platform::close_socket(listening_socket_);
        throw startup_error(std::string("Error found: Can't bind socket (") + e.what() + ")", 1,
                            true);
    }
}

void Server_Process::read_install_dir() {
    const std::string key_name = "HKEY_LOCAL_MACHINE\\" + std::string(installation_key);
    const std::string source = settings_.registry_file.empty() ? platform::Registry::default_path()
                                                               : settings_.registry_file;
    // The text ends at its first NUL; references to environment variables are not expanded.
    using platform::RegStringRead;
    RegStringRead read = platform::reg_read_string_value(
        platform::RegRoot::local_machine, installation_key, "", source, registry_value_limit);
    const std::string where = "the default value of " + key_name + " in " + source;
    switch (read.outcome) {
        case RegStringRead::no_key:
            throw startup_error(
                "Error found: Can't read the installation folder from the registry (" +
                    (read.message.empty() ? key_name + " not found in " + source : read.message) +
                    ")",
                1);
        case RegStringRead::too_long:
            throw startup_error(
                "Error found: The installation folder is longer than 1024 bytes (" + where + ")",
                1);
        case RegStringRead::no_value:
            throw startup_error(
                "Error found: No installation folder in the registry (" + where + ")", 1);
        case RegStringRead::not_string:
            throw startup_error(
                "Error found: The installation folder in the registry is not a "
                "string (" +
                    where + ", type " + std::to_string(static_cast<std::uint32_t>(read.type)) + ")",
                1);
        case RegStringRead::found:
            break;
    }
    install_dir_ = std::move(read.text);
    if (install_dir_.empty()) {
        throw startup_error(
            "Error found: The installation folder in the registry is empty (" + where + ")", 1);
    }
    log_path_ = install_dir_ + "/Logs/pladorn.log";
}

void Server_Process::open_log() {
    // The size past which the log is moved aside: the installation's "LogMaxBytes" (a dword),
    // else 10 MiB.
    std::uint64_t limit = server_log::default_size_limit;
    const platform::RegOpenResult key = platform::reg_open_key(
        platform::RegRoot::local_machine, installation_key, settings_.registry_file);
    if (key.key) {
        std::uint8_t bytes[4] = {};
        const platform::RegQueryResult value =
            platform::reg_query_value(*key.key, "LogMaxBytes", bytes);
        if (value.status == platform::RegStatus::success &&
            value.type == platform::RegType::dword && value.size == 4) {
            const std::uint32_t given =
                bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t{bytes[3]} << 24);
            if (given != 0) limit = given;
        }
    }
    g_log.set_size_limit(limit);
    if (!g_log.open_file(log_path_)) {
        std::fprintf(stderr, "Warning: running without a log: %s\n", g_log.open_error().c_str());
    }
}

std::optional<Default_Login> Server_Process::load_default_login() {
    const std::string path = install_dir_ + "/Data/default-login";
    bool first_run = false;
    {
        std::lock_guard lock(g_mutex);
        first_run = auth::first_run_pending(*g_core);
    }
    // Made here, on the machine it guards, where the installation made none (a package staged
    // for many machines ships none): the first-run set-up always logs in with it.
    struct stat info {};
    if (first_run && ::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        switch (make_default_login(path, default_admin_login, g_log)) {
            case Default_Login_Made::made:
                std::fprintf(stderr, "Default administrator login made at %s\n", path.c_str());
                break;
            case Default_Login_Made::kept:
                break;
            case Default_Login_Made::failed:
                std::fprintf(stderr, "Warning: default administrator login not made; see %s\n",
                             log_path_.c_str());
                return std::nullopt;
        }
    }
    std::optional<Default_Login> login = read_default_login(path, g_log);
    if (!login && first_run) g_log.line(default_login_remedy(path));
    return login;
}

void Server_Process::open_database() {
    database_file_ = std::make_unique<database_file>(install_dir_ + "/Data/pladorn.db");
    saver_ = std::make_unique<database_saver>(*database_file_);
    std::optional<std::vector<std::uint8_t>> image;
    try {
        image = database_file_->read();
    } catch (const database_error& e) {
        // Anything but "does not exist": the administrator's file is left exactly as it is.
        g_log.line(std::string("Database not opened: ") + e.what());
        throw startup_error(std::string("Error found: Can't open database (") + e.what() + ")", 1);
    }
    if (!image) {
        g_log.line("Database not found. Creating...");
        start_new_database();
        return;
    }

    g_log.line("Loading database...");
    auto core = std::make_unique<zr_core>(settings_.services);
    try {
        decode_database(*image, *core);
    } catch (const std::exception& e) {
        // A damaged file is kept aside under a name that says so; the server never runs on a
        // partly loaded core and never overwrites the damaged file.
        const std::string stamp = boost::posix_time::to_iso_string(settings_.services.clock->now());
        std::string moved;
        try {
            moved = database_file_->move_aside(stamp);
        } catch (const database_error& move_error) {
            g_log.line(std::string("Database damaged (") + e.what() +
                       ") and not moved aside: " + move_error.what());
            throw startup_error(std::string("Error found: Damaged database not moved aside (") +
                                    move_error.what() + ")",
                                1);
        }
        g_log.line(std::string("Database damaged (") + e.what() + "), moved aside to " + moved);
        std::fprintf(stderr, "Warning: database damaged (%s), moved aside to %s\n", e.what(),
                     moved.c_str());
        g_log.line("Creating a new database...");
        start_new_database();
        return;
    }
    // The files of the programs as they are now, outside any decoder.
    core->take_identities_at_start();
    {
        std::lock_guard lock(g_mutex);
        g_core = std::move(core);
    }
    g_log.line("Database loaded.");
}

void Server_Process::start_new_database() {
    try {
        database_file_->check_can_create();
    } catch (const database_error& e) {
        g_log.line(std::string("Database cannot be created: ") + e.what());
        throw startup_error(std::string("Error found: Can't create database (") + e.what() + ")",
                            1);
    }
    auto core = std::make_unique<zr_core>(settings_.services);
    fill_new_database(*core);
    std::lock_guard lock(g_mutex);
    g_core = std::move(core);
}

void Server_Process::one_pass(bool with_save) {
    database_saver::image image;
    {
        std::lock_guard lock(g_mutex);
        try {
            // A change that waits for the disk may yet be undone: what only it forbids is closed
            // once it is kept, what the state before it forbids (as the clock goes on) at once.
            g_core->run_pass(saver_->changes_waiting());
            if (!last_cycle_error_.empty()) {
                g_log.line("Main cycle runs again.");
                last_cycle_error_.clear();
            }
        } catch (const std::exception& e) {
            // Logged once per kind of failure; the cycle goes on so that the next pass and the
            // saves still happen.
            if (last_cycle_error_ != e.what()) {
                last_cycle_error_ = e.what();
                g_log.line("Main cycle error: " + last_cycle_error_);
            }
        }
        // The image is taken under the mutex, so it is one consistent state of the core; the
        // file is written by the saver's thread, so neither the commands nor the next pass
        // wait for the disk.
        if (with_save) image = saver_->take(*g_core);
    }
    if (with_save) saver_->keep_later(std::move(image));
    // The count of the log lines held back in the last minute, written even when no further
    // such line comes.
    tick_log_rate_limits();
}

void Server_Process::save() {
    database_saver::image image;
    {
        std::lock_guard lock(g_mutex);
        image = saver_->take(*g_core);
    }
    saver_->keep(std::move(image));
}

void Server_Process::stop_threads() {
    // Never called with g_mutex held: a command thread may be waiting for it.
    for (auto& thread : command_threads_) thread->stop();
    command_threads_.clear();
    if (kill_client_) kill_client_->stop_and_join();
    kill_client_.reset();
}

void Server_Process::run() {
    for (int i = 0; i < 2; ++i) {
        command_threads_.push_back(
            std::make_unique<Server_Thread>(listening_socket_, login_, saver_.get()));
        command_threads_.back()->start();
    }
    kill_client_ = std::make_unique<Kill_Client>(*settings_.message_box, *settings_.services.clock);
    kill_client_->start();

    // Saves on the first pass and then on the first pass a second or more after the previous
    // save, so the file is replaced at most once a second, whatever the processes of the
    // desktop's user make change (their runs, the used time charged to them), and still about
    // once a second on a machine too busy for ten passes a second. The administrator's changes
    // are saved by their own commands before they are answered.
    std::optional<std::chrono::steady_clock::time_point> last_save;
    while (!stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        const bool with_save = !last_save || now - *last_save >= save_interval;
        if (with_save) last_save = now;
        one_pass(with_save);
        wait_for(std::chrono::milliseconds(100));
    }
    // The counts of the lines left out in the last second, which no pass comes to write now.
    {
        std::lock_guard lock(g_mutex);
        g_core->write_left_out_counts();
    }

    // The last save comes first, so a stop that hangs later loses nothing already done; a
    // command that ran while the threads were ending is caught by the second save (each save
    // writes only when what the database records changed).
    save();
    stop_threads();
    save();
}

namespace {

std::mutex server_mutex;
std::unique_ptr<Server_Process> g_server;  // guarded by server_mutex
bool g_server_running = false;             // guarded by server_mutex
int g_startup_exit_code = 0;               // guarded by server_mutex

}  // namespace

bool start_server() {
    std::lock_guard lock(server_mutex);
    if (g_server_running) return false;
    g_server_running = true;
    try {
        g_server = std::make_unique<Server_Process>(server_settings::from_environment());
    } catch (const startup_error& e) {
        std::fprintf(e.on_stdout ? stdout : stderr, "%s\n", e.what());
        std::fflush(e.on_stdout ? stdout : stderr);
        g_startup_exit_code = e.exit_code;
        g_server_running = false;
        return false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error found: %s\n", e.what());
        g_startup_exit_code = 1;
        g_server_running = false;
        return false;
    }
    g_startup_exit_code = 0;
    g_server->start();
    return true;
}

void stop_server() {
    std::unique_ptr<Server_Process> server;
    {
        std::lock_guard lock(server_mutex);
        if (!g_server_running) return;
        g_server_running = false;
        server = std::move(g_server);
    }
    // The cycle sees the request at the top of its next pass, saves and ends its threads.
    if (server) server->stop_and_join();
    server.reset();
    // The core goes with the run, not among the process's statics at exit: its melody threads
    // log through the clock and the log, which may be gone by then. Nothing else uses it now, so
    // its melodies end (and their helpers are reaped) outside the mutex.
    std::unique_ptr<zr_core_base> core;
    {
        std::lock_guard lock(g_mutex);
        core = std::move(g_core);
    }
    core.reset();
}

int startup_exit_code() {
    std::lock_guard lock(server_mutex);
    return g_startup_exit_code;
}
