// The sound helper: the program named by the registry value "SoundCommand" under the
// installation's key (the shipped one is `pladorn-sound`), started once per melody. It plays
// the melody through the session's sound server.
//
// What the two sides say, one line each:
// - the helper's standard output says "ready" once it is connected to the sound server; any
//   line but "ready" and "ok" says why it cannot go on, and it exits non-zero;
// - then its standard input gets the whole melody, a note a line, "<hz> <ms>" (0 Hz: a silence),
//   and its end. The helper plays the notes one after the other, paced by the sound server,
//   saying "ok" as the sound server takes each one, lets the sound play out at the end and
//   exits with status 0.
// The melody is handed over whole, not a note at a time as it is due, so that the stream is
// always a buffer ahead: a helper or sound server that gets no processor for a moment, on a busy
// machine, does not cut gaps into the notes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/helper_reaper.h"
#include "platform/sound_output.h"

namespace platform {

/// How long the helper is given.
struct SoundCommandLimits {
    // From the start to "ready". Generous: on a machine whose every core is busy (a game that
    // takes them all), the helper's start and its few exchanges with the sound server, each
    // waiting for the processor, have taken two seconds; a melody that starts late still warns,
    // one given up sounds nowhere.
    std::chrono::milliseconds ready{5000};
    // From the time a note should have ended to its "ok": longer means the sound server stopped
    // taking sound (it hangs, or the stream is held), and the helper is ended. Generous: a sound
    // card that wakes from its idle suspend, or a wireless headset, may take a second to start.
    std::chrono::milliseconds lag{2000};
    // From the end of the melody to the helper's exit, while the last notes play out.
    std::chrono::milliseconds drain{1000};
};

/// Starts the helper for one melody, waits, through `wait`, for its "ready" and hands it the
/// melody. The value is read from the registry file at every call; it must be an absolute path.
/// The helper runs without a shell, with our environment but NOTIFY_SOCKET, in a session of its
/// own, with standard error to /dev/null and at normal priority; it never outlives the calling
/// thread. On failure the opening says why: the value is missing or unusable, too many helpers
/// that were ended have not gone (`reaper`), the program is missing or cannot start, the
/// helper's own line ("no active graphical session", "no sound server: ..."), its exit, or no
/// answer in time. A helper that ends early, says why or falls behind the melody's time (lag
/// above) fails the stream and is ended with its whole group. Nothing here waits for a helper
/// to go: one that does not at once is left to `reaper`.
MelodyStreamOpening open_sound_command(const std::string& key, const std::string& registry_file,
                                       const std::vector<Tone>& melody, const ToneWaiter& wait,
                                       const std::shared_ptr<HelperReaper>& reaper,
                                       const SoundCommandLimits& limits = {});

}  // namespace platform
