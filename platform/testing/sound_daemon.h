// The private sound servers that the warning melody tests and benchmarks play into: PulseAudio,
// or PipeWire with its PulseAudio service, each with one null sink whose monitor a recorder
// reads. Both speak the PulseAudio protocol on a socket of their own, so the sound helper and
// `parec` reach either through PULSE_SERVER. Linked only into tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace platform {

/// A private sound server, started by its constructor and ended, whole, by its destructor (also
/// when a test fails). It never opens a sound card and never plays into the desktop's session.
class SoundDaemon {
  public:
    virtual ~SoundDaemon() = default;

    /// The address for PULSE_SERVER: "unix:<socket>".
    virtual std::string server() const = 0;
    /// The name of the null sink; its monitor is "<sink>.monitor".
    static constexpr const char* sink = "pladorn_test";
    /// A home folder for the daemon's clients: the library keeps a cookie there.
    virtual std::string home() const = 0;
    /// The daemon's runtime folder, as XDG_RUNTIME_DIR names it: its socket is pulse/native.
    virtual std::string runtime_dir() const = 0;
    /// The environment entries that send a client to this daemon.
    std::vector<std::string> client_environment() const;
    /// The process that takes the clients' connections.
    virtual pid_t pid() const = 0;

    /// Ends the daemon at once (SIGKILL), as a crashed sound server.
    virtual void kill_now() = 0;
    /// Stops it with SIGSTOP, as a hung sound server, and lets it go on with SIGCONT.
    virtual void pause() = 0;
    virtual void resume() = 0;
};

/// How a private sound server runs.
struct SoundDaemonOptions {
    /// Run every program of the server as this user and its group (through setpriv), in folders
    /// of theirs, taking clients as a user's own sound server does: that user's by their socket
    /// credentials, and the recorder (run as root) as each kind of server lets it in (see their
    /// classes). Unset: as whoever runs the test (root in CI), taking every client.
    std::optional<uid_t> user;
};

/// The kinds of private sound server; `none` stands for "none is installed" and fails to start
/// with a message that says what to install.
enum class SoundDaemonKind { pulseaudio, pipewire, none };

/// "pulseaudio", "pipewire" or "none".
std::string to_string(SoundDaemonKind kind);
inline std::ostream& operator<<(std::ostream& out, SoundDaemonKind kind) {
    return out << to_string(kind);
}

/// The daemons to test against: those named in PLADORN_SOUND_DAEMONS (a comma-separated list of
/// "pulseaudio" and "pipewire", installed or not, so that a missing one fails), else every one
/// whose programs are installed here, else {none}.
std::vector<SoundDaemonKind> sound_daemons_to_test();

/// Starts a daemon of that kind, run as `options` say, and waits until it takes sound. Throws
/// std::runtime_error with a message that says what to do when its programs are missing or it
/// does not come up.
std::unique_ptr<SoundDaemon> start_sound_daemon(SoundDaemonKind kind,
                                                const SoundDaemonOptions& options = {});

}  // namespace platform
