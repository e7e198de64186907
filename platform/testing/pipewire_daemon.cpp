/*
 * Brings up a private PipeWire stack in a mkdtemp folder. It checks that every program is
 * installed and builds the home and runtime folders. It copies the installed configurations with
 * the tests' changes, optionally hands the folders to a user, and then starts dbus-daemon,
 * pipewire, wireplumber and pipewire-pulse in that order. Each program runs in its own group with
 * the same environment, and after most starts wait_for polls a socket, giving up if any started
 * program has exited. Every failure goes through fail, which kills all groups, gathers the logs
 * into the message, removes the folder and throws, so a failed constructor leaves no process or
 * folder behind.
 */
#include "platform/testing/pipewire_daemon.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Appended to the messages about missing or failing programs.
const char* const kInstallHint =
    "; the warning melody tests against PipeWire need the Debian packages pipewire, "
    "pipewire-pulse, wireplumber, dbus-daemon and pulseaudio-utils (scripts/test installs them)";

// The programs of the stack, and the two clients the tests run against it.
const char* const kPrograms[] = {"dbus-daemon",    "pipewire", "wireplumber",
                                 "pipewire-pulse", "pactl",    "parec"};

// A session bus for the stack alone: nothing is started on demand, anyone may talk to anyone.
std::string bus_configuration(const std::string& socket) {
    // The socket path is spliced into the listen element. dbus-daemon reads this text from
    // bus.conf through --config-file.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           socket +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// A std::ofstream that cannot be opened, or whose write fails, leaves the stream in a failed
// state. Checking after close also catches errors from the final flush.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Inside the constructor's try block, this is caught and turned into fail.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

PipeWireDaemon::PipeWireDaemon(const SoundDaemonOptions& options) {
    std::string missing;
    std::string wireplumber;
    std::string pipewire;
    // All six programs are looked up before anything starts, so one message names every missing
    // program, for example "missing programs: pactl, parec".
    for (const char* name : kPrograms) {
        const std::optional<std::string> path = find_installed_program(name);
        if (!path) missing += (missing.empty() ? "" : ", ") + std::string(name);
        if (path && std::string(name) == "wireplumber") wireplumber = *path;
        if (path && std::string(name) == "pipewire") pipewire = *path;
    }
    if (!missing.empty()) throw std::runtime_error("missing programs: " + missing + kInstallHint);

    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX in place, so the pattern becomes the folder's path. An empty
    // TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pladorn-pipewire-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    folder_ = pattern;
    // From here on the folder exists, so every error goes through fail, which also removes the
    // folder.
    try {
        fs::create_directories(home());
        fs::create_directories(runtime_dir());
        ::chmod(runtime_dir().c_str(), 0700);
        // The configurations as installed, without the machine's or a user's changes to them.
        write_configuration(fs::path(pipewire).parent_path().parent_path() / "share",
                            fs::path(wireplumber).parent_path().parent_path() / "share");
        // As a user, the stack gets its home and runtime folder; the configurations and logs
        // beside them stay the test's.
        if (options.user) {
            ::chmod(folder_.c_str(), 0755);
            // The user gets only home and run; folder_ is opened to 0755 above so the user can
            // pass through it.
            give_to_user(*options.user, {home(), runtime_dir()});
            // The command prefix that start puts before every program.
            as_user_ = as_user(*options.user);
        }
    } catch (const std::exception& e) {
        fail(std::string("cannot prepare its folder: ") + e.what());
    }

    // The same path that bus.conf listens on and that DBUS_SESSION_BUS_ADDRESS names.
    const std::string bus = runtime_dir() + "/bus";
    start("dbus-daemon",
          {"--nofork", "--nopidfile", "--nosyslog", "--config-file=" + folder_ + "/bus.conf"});
    wait_for("its session bus", [&] { return accepts_connections(bus); });
    start("pipewire", {});
    wait_for("pipewire", [&] { return accepts_connections(runtime_dir() + "/pipewire-0"); });
    // WirePlumber has no socket to wait for; its readiness shows only in the default-sink wait at
    // the end.
    start("wireplumber", {});
    // Kept for pid(); only pipewire-pulse's pid is exposed.
    pulse_ = start("pipewire-pulse", {});
    wait_for("pipewire-pulse",
             [&] { return accepts_connections(runtime_dir() + "/pulse/native"); });
    pactl({"load-module", "module-null-sink", "sink_name=" + std::string(sink), "rate=48000",
           "channels=1"});
    // The default sink is kept by WirePlumber, which on a busy machine may come up after
    // pipewire-pulse: until then the request is answered "Not supported".
    wait_for("the default sink", [&] { return pactl_works({"set-default-sink", sink}); });
}

PipeWireDaemon::~PipeWireDaemon() {
    // SIGTERM gives the programs an orderly end. Folder removal ignores errors because a
    // destructor must not throw.
    groups_.end_all(SIGTERM);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

void PipeWireDaemon::kill_now() {
    groups_.end_all(SIGKILL);
    // pid() reports -1 once the stack is killed, and the stopped state no longer applies.
    pulse_ = -1;
    paused_ = false;
}

void PipeWireDaemon::pause() {
    // paused_ keeps pause and resume from sending the same signal twice.
    if (!paused_) groups_.signal_all(SIGSTOP);
    paused_ = true;
}

void PipeWireDaemon::resume() {
    if (paused_) groups_.signal_all(SIGCONT);
    paused_ = false;
}

// Every program shares this environment. PATH falls back to "/usr/bin:/bin", and the two config
// variables point at the copies written by write_configuration.
std::vector<std::string> PipeWireDaemon::environment() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
            "HOME=" + home(),
            "XDG_RUNTIME_DIR=" + runtime_dir(),
            "PIPEWIRE_RUNTIME_DIR=" + runtime_dir(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_dir() + "/bus",
            "PIPEWIRE_CONFIG_DIR=" + folder_ + "/pipewire",
            "WIREPLUMBER_CONFIG_DIR=" + folder_ + "/wireplumber"};
}

// The optional user prefix comes first, then the program's absolute path, which the constructor
// has already confirmed exists. Standard output and standard error share the log that fail reads
// back.
pid_t PipeWireDaemon::start(const std::string& name, std::vector<std::string> arguments) {
    spawn_request request;
    request.argv = as_user_;
    request.argv.push_back(*find_installed_program(name));
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.env = environment();
    request.output = folder_ + "/" + name + ".log";
    request.error_output = request.output;
    try {
        const pid_t pid = groups_.start(request);
        // Recorded so that wait_for can notice the program exiting.
        programs_.emplace_back(name, pid);
        return pid;
    } catch (const std::system_error& e) {
        // fail is [[noreturn]], so no return is needed after it.
        fail("cannot start " + name + ": " + e.what());
    }
}

template <typename Ready>
void PipeWireDaemon::wait_for(const char* what, Ready ready) {
    // Each call gets its own ten-second deadline.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (!ready()) {
        // Checked on every 5 ms poll, so a program that dies aborts the wait at once instead of
        // after ten seconds.
        for (const auto& [name, pid] : programs_)
            if (groups_.exited(pid)) fail(name + " exited");
        // append, not +: GCC 12 warns falsely of a copy out of bounds (-Warray-bounds) there.
        if (Clock::now() >= deadline) fail(std::string(what).append(" did not come up in 10 s"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void PipeWireDaemon::pactl(const std::vector<std::string>& arguments) {
    // The first argument, the subcommand, names the failure.
    if (!pactl_works(arguments)) fail("pactl " + arguments.front() + " failed");
}

bool PipeWireDaemon::pactl_works(const std::vector<std::string>& arguments) {
    spawn_request request;
    // pactl is spawned directly, outside the groups. It gets the client environment plus PATH,
    // which is the first entry of environment().
    request.argv = {*find_installed_program("pactl")};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.env = client_environment();
    request.env.push_back(environment().front());  // PATH
    // All pactl runs share one log, which fail includes.
    request.output = folder_ + "/pactl.log";
    request.error_output = request.output;
    pid_t pid = -1;
    try {
        pid = spawn_child(request).pid;
    } catch (const std::system_error& e) {
        fail(std::string("cannot start pactl: ") + e.what());
    }
    int status = 0;
    bool done = false;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (!done && Clock::now() < deadline) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        // The loop ends once the child is reaped, or on a waitpid error other than EINTR.
        done = got == pid || (got < 0 && errno != EINTR);
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!done) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        fail("pactl " + arguments.front() + " did not end in 10 s");
    }
    // True only for a normal exit with status 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The share folders come from each program's path two levels up, so /usr/bin/pipewire gives
// /usr/share.
void PipeWireDaemon::write_configuration(const fs::path& pipewire_share,
                                         const fs::path& wireplumber_share) {
    write_file(folder_ + "/bus.conf", bus_configuration(runtime_dir() + "/bus"));
    const auto copy = [&](const fs::path& share, const char* name) {
        const fs::path from = share / name;
        // A missing configuration throws, and the constructor turns that into fail.
        if (!fs::is_directory(from))
            throw std::runtime_error("no configuration of " + std::string(name) + " at " +
                                     from.string());
        const fs::path to = folder_ + "/" + name;
        fs::copy(from, to, fs::copy_options::recursive);
        return to;
    };
    // PipeWire's graph never runs below its usual quantum (1024 samples, 21 ms), whatever the
    // recorder's 10 ms ask: at 256 samples a machine under load misses a cycle now and then,
    // and the recording gets a 5 ms gap that no desktop at the usual quantum would have.
    const fs::path pipewire = copy(pipewire_share, "pipewire");
    // A drop-in folder; the copied configuration may not have one.
    fs::create_directories(pipewire / "pipewire.conf.d");
    write_file(pipewire / "pipewire.conf.d/90-pladorn-quantum.conf",
               "context.properties = {\n    default.clock.min-quantum = 1024\n}\n");
    // WirePlumber with a file read before the one that enables the monitors (90-enable-all.lua),
    // so that it opens no sound card, camera or Bluetooth device.
    const fs::path wireplumber = copy(wireplumber_share, "wireplumber");
    // The 89- prefix makes this file come before 90-enable-all.lua, as the comment above requires.
    write_file(wireplumber / "main.lua.d/89-pladorn-no-devices.lua",
               "alsa_monitor.enabled = false\n"
               "v4l2_monitor.enabled = false\n"
               "libcamera_monitor.enabled = false\n");
    write_file(wireplumber / "bluetooth.lua.d/89-pladorn-no-devices.lua",
               "bluez_monitor.enabled = false\n");
}

// Logs are read only after every group is killed, so no program is still writing to them.
void PipeWireDaemon::fail(const std::string& why) {
    groups_.end_all(SIGKILL);
    std::string logs;
    // parec is left out because this class never runs it.
    for (const char* name : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl"}) {
        const std::string log = read_text_file(folder_ + "/" + name + ".log");
        if (!log.empty()) logs += std::string("\n") + name + ": " + log;
    }
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
    throw std::runtime_error("the private PipeWire did not come up: " + why + logs);
}

}  // namespace platform
