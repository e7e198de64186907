// A private PipeWire for the warning melody tests, as a Debian 12 desktop runs it: its own D-Bus
// session bus, `pipewire`, WirePlumber with its device monitors off, and `pipewire-pulse` with a
// null sink, all in a temporary folder that is their runtime folder and home. Linked only into
// tests and benchmarks.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/daemon_group.h"
#include "platform/testing/sound_daemon.h"

namespace platform {

/// The PipeWire stack, started as whoever runs the test or as `SoundDaemonOptions::user`, each
/// program in a process group of its own; nothing of it reaches a sound card, the desktop's
/// session bus or its sound server. Ended, every group whole, and its folder removed by the
/// destructor, also when a test fails.
///
/// Run as a user, it still takes the recorder, which runs as root: pipewire-pulse asks no client
/// for a cookie and reads a client's credentials only to tell a Flatpak app, and its socket
/// (0777) lies in the user's runtime folder (0700), which root passes. Checked with pw-dump
/// against this stack run as `nobody`: `parec` as root and the sound helper as `nobody`, neither
/// with a cookie, were both clients with "pipewire.access" = "unrestricted".
class PipeWireDaemon final : public SoundDaemon {
  public:
    /// Starts the stack and waits until the null sink is there. Throws std::runtime_error with a
    /// message that says what to do when a program is missing or does not come up.
    explicit PipeWireDaemon(const SoundDaemonOptions& options = {});
    ~PipeWireDaemon() override;
    PipeWireDaemon(const PipeWireDaemon&) = delete;
    PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

    /// PipeWire's PulseAudio service, at "<runtime folder>/pulse/native".
    std::string server() const override { return "unix:" + runtime_dir() + "/pulse/native"; }
    std::string home() const override { return folder_ + "/home"; }
    std::string runtime_dir() const override { return folder_ + "/run"; }
    /// The pid of `pipewire-pulse`.
    pid_t pid() const override { return pulse_; }

    /// Kills every program of the stack at once.
    void kill_now() override;
    /// Stops and continues every program of the stack.
    void pause() override;
    void resume() override;

  private:
    std::vector<std::string> environment() const;
    // Starts `program` with the stack's environment, its output in "<folder>/<name>.log".
    pid_t start(const std::string& program, std::vector<std::string> arguments);
    // Waits up to 10 s for `ready`; throws, with the logs, when a program of the stack exits.
    template <typename Ready>
    void wait_for(const char* what, Ready ready);
    // Runs pactl with `arguments` against the stack and waits for it; fails when it fails.
    void pactl(const std::vector<std::string>& arguments);
    // The same; false when pactl ended with an error.
    bool pactl_works(const std::vector<std::string>& arguments);
    // The session bus's configuration, and copies of PipeWire's and WirePlumber's as installed
    // under `<share>/pipewire` and `<share>/wireplumber`, with the tests' changes.
    void write_configuration(const std::filesystem::path& pipewire_share,
                             const std::filesystem::path& wireplumber_share);
    [[noreturn]] void fail(const std::string& why);

    std::string folder_;
    std::vector<std::string> as_user_;  // what runs each program as the options' user, or empty
    DaemonGroups groups_;
    std::vector<std::pair<std::string, pid_t>> programs_;  // name and group leader
    pid_t pulse_ = -1;
    bool paused_ = false;
};

}  // namespace platform
