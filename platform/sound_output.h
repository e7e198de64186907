// The order in which a melody looks for a way to sound: the session's sound server through the
// sound helper, else the PC speaker, else silence that keeps the melody's timing. The first
// melody of a run that finds no way to sound has the reason reported, once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/beep.h"

namespace platform {

/// One melody on its way to the session's sound server: it was given the whole melody when it
/// was opened, and plays it paced by the sound server, while the melody's thread keeps the
/// melody's time. Destroying it ends its sound at once.
class MelodyStream {
  public:
    virtual ~MelodyStream() = default;

    /// Called as each note of the melody is due: true while the stream plays the melody. False
    /// once it has failed (its helper ended, reported an error or stopped taking sound);
    /// `failure` then says why, and its sound has ended.
    virtual bool playing() = 0;

    /// Called once the last note is over: lets the sound still on its way play out, for a
    /// bounded time, waiting through `wait`; a stop reported by `wait` cuts it short.
    virtual void finish(const ToneWaiter& wait) = 0;

    /// Why the stream failed; empty while it works.
    virtual std::string failure() const = 0;
};

/// What opening a melody stream gave: the stream, or why there is none, or a stop.
struct MelodyStreamOpening {
    std::unique_ptr<MelodyStream> stream;
    std::string failure;   // why there is no stream
    bool stopped = false;  // the wait reported a stop while the stream was opening
};

/// The pieces of a tone output.
struct ToneOutputParts {
    /// Opens the stream of one melody to the session's sound server, waiting through the waiter.
    std::function<MelodyStreamOpening(const std::vector<Tone>&, const ToneWaiter&)> open_stream;
    /// The PC speaker, or null when there is none (looked for again at each melody that needs it).
    std::function<std::unique_ptr<ToneSink>()> open_speaker;
    /// Receives the one line that says why melodies cannot sound. May be empty.
    std::function<void(const std::string&)> report;
};

/// A tone output over its pieces. A melody opens the stream once, at its start; when the stream
/// cannot be opened, or fails while the melody plays, the rest of the melody, from the note then
/// due, goes to the PC speaker, else to silent waits. The first time a melody falls to silent
/// waits, `report` gets "Warning melodies cannot sound: <why>; no PC speaker. They keep their
/// timing in silence."; never again for this output.
std::unique_ptr<ToneOutput> make_tone_output(ToneOutputParts parts);

/// The machine's tone output: the helper named by the registry value "SoundCommand" under
/// HKEY_LOCAL_MACHINE\`key` of `registry_file` (the default registry file when empty), read at
/// each melody (sound_command.h), then the PC speaker under `input_dir`, then silence. An empty
/// `input_dir` is the folder named by the environment variable PLADORN_INPUT_DIR (so that tests
/// can give a server a machine without a speaker), else /dev/input. `report` also gets the
/// lines about sound helpers that will not go (helper_reaper.h).
std::unique_ptr<ToneOutput> make_system_tone_output(const std::string& key,
                                                    const std::string& registry_file,
                                                    std::function<void(const std::string&)> report,
                                                    const std::string& input_dir = "");

}  // namespace platform
