/*
 * Chooses and starts the private sound servers for the tests. sound_daemons_to_test gives the
 * kinds to run, taken from PLADORN_SOUND_DAEMONS or from which programs are installed.
 * start_sound_daemon turns each kind into a running PulseDaemon or PipeWireDaemon. The kind none
 * carries "nothing fits" through to start_sound_daemon, which throws a message built from the same
 * environment variable.
 */
#include "platform/testing/sound_daemon.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "platform/testing/daemon_group.h"
#include "platform/testing/pipewire_daemon.h"
#include "platform/testing/pulse_daemon.h"

namespace platform {
namespace {

// True only when every named program is found; an empty list gives true.
bool installed(std::initializer_list<const char*> programs) {
    for (const char* program : programs)
        if (!find_installed_program(program)) return false;
    return true;
}

}  // namespace

std::vector<std::string> SoundDaemon::client_environment() const {
    return {"PULSE_SERVER=" + server(), "HOME=" + home()};
}

std::string to_string(SoundDaemonKind kind) {
    switch (kind) {
        case SoundDaemonKind::pulseaudio:
            return "pulseaudio";
        case SoundDaemonKind::pipewire:
            return "pipewire";
        case SoundDaemonKind::none:
            break;
    }
    return "none";
}

std::vector<SoundDaemonKind> sound_daemons_to_test() {
    std::vector<SoundDaemonKind> kinds;
    const char* chosen = std::getenv("PLADORN_SOUND_DAEMONS");
    if (chosen && *chosen) {
        std::istringstream names(chosen);
        // Names must match exactly, so one with a space or an unknown name is skipped; a repeated
        // name adds its kind twice, so "pipewire,pipewire" tests PipeWire twice.
        for (std::string name; std::getline(names, name, ',');) {
            if (name == "pulseaudio") kinds.push_back(SoundDaemonKind::pulseaudio);
            if (name == "pipewire") kinds.push_back(SoundDaemonKind::pipewire);
        }
        // A list that names no known server still gives {none}, so the tests fail when they start
        // instead of running against nothing.
        if (kinds.empty()) kinds.push_back(SoundDaemonKind::none);
        return kinds;
    }
    // A desktop whose sound is PipeWire cannot have the pulseaudio package beside it, and one
    // with PulseAudio may lack PipeWire: every one that is here is tested.
    if (installed({"pulseaudio", "parec", "pactl"})) kinds.push_back(SoundDaemonKind::pulseaudio);
    if (installed({"pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon", "parec", "pactl"}))
        kinds.push_back(SoundDaemonKind::pipewire);
    if (kinds.empty()) kinds.push_back(SoundDaemonKind::none);
    return kinds;
}

std::unique_ptr<SoundDaemon> start_sound_daemon(SoundDaemonKind kind,
                                                const SoundDaemonOptions& options) {
    switch (kind) {
        case SoundDaemonKind::pulseaudio:
            return std::make_unique<PulseDaemon>(options);
        case SoundDaemonKind::pipewire:
            return std::make_unique<PipeWireDaemon>(options);
        case SoundDaemonKind::none:
            break;
    }
    // The variable is read again here to tell a list of wrong names from missing programs.
    const char* chosen = std::getenv("PLADORN_SOUND_DAEMONS");
    if (chosen && *chosen)
        throw std::runtime_error(std::string("PLADORN_SOUND_DAEMONS=") + chosen +
                                 " names no sound server: name pulseaudio, pipewire or both");
    throw std::runtime_error(
        "no sound server for the warning melody tests: they need the Debian packages pulseaudio "
        "and pulseaudio-utils, or pipewire, pipewire-pulse, wireplumber, dbus-daemon and "
        "pulseaudio-utils (scripts/test installs them where that removes no package)");
}

}  // namespace platform
