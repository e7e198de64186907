// The warning melodies as a parent hears them: the server program, the sound helper
// pladorn-sound and a private sound server whose null sink is recorded, with "play" sent over
// the protocol as Test sound sends it: each of PulseAudio and PipeWire that is installed here. Then
// what is left when the sound server is missing, is killed or hangs, or the helper is missing: the
// melody falls back, the log says why once, and nothing is held up or left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/beep.h"
#include "platform/testing/children.h"
#include "platform/testing/eventually.h"
#include "platform/testing/pulse_daemon.h"
#include "platform/testing/sound_analysis.h"
#include "platform/testing/sound_daemon.h"
#include "protocol_client.h"
#include "server/core/sound_thread.h"
#include "server_fixture.h"

namespace {

using platform::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Recording;
using platform::SoundDaemon;
using platform::SoundDaemonKind;
using platform::SoundRecorder;

const std::string kCannotSound = "Warning melodies cannot sound: ";
// The latest a melody may start: the server waits that long for its helper to connect to the
// sound server (each of their exchanges waits for the processor on a busy machine), and a
// second more for the sound to reach the recording.
constexpr auto kLongestStart = 6s;
const std::string kInSilence = "; no PC speaker. They keep their timing in silence.";

std::string helper_path() {
    return (fs::path(server_program_path()).parent_path() / "pladorn-sound").string();
}

std::chrono::milliseconds melody_length(const std::string& name) {
    std::chrono::milliseconds total(0);
    for (const melody_note& n : melody_notes(name)) total += std::chrono::milliseconds(n.length_ms);
    return total;
}

double ms_of(std::size_t samples) {
    return samples * 1000.0 / Recording::rate;
}

// "<Hz> Hz <ms> ms at <ms>" for each segment, for failure messages.
std::string describe(const std::vector<platform::SoundSegment>& segments) {
    std::ostringstream text;
    for (const platform::SoundSegment& s : segments)
        text << "\n  " << s.frequency_hz << " Hz " << ms_of(s.count) << " ms at " << ms_of(s.first);
    return text.str();
}

// A sound server that is not scheduled in time (a machine with more work than cores) plays a
// quantum of a stream, some 20 to 45 ms, as silence. Such a gap inside a note or between two notes
// is the server's, not the melody's: a silence of at most 50 ms between two sounds is counted in
// the sound before it, and a note that it split is one again. Such gaps come now and then; a
// melody with more than two is heard as it is, since a helper that leaves a gap between its
// notes leaves one at every note.
std::vector<platform::SoundSegment> without_dropouts(
    const std::vector<platform::SoundSegment>& heard) {
    std::vector<platform::SoundSegment> kept;
    int dropouts = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const platform::SoundSegment& s = heard[i];
        const bool between_sounds = !kept.empty() && kept.back().frequency_hz != 0 &&
                                    i + 1 < heard.size() && heard[i + 1].frequency_hz != 0;
        if (s.frequency_hz == 0 && ms_of(s.count) <= 50 && between_sounds) {
            if (++dropouts > 2) return heard;
            const platform::SoundSegment& next = heard[i + 1];
            if (std::abs(next.frequency_hz - kept.back().frequency_hz) <=
                0.02 * next.frequency_hz) {
                kept.back().count = next.first + next.count - kept.back().first;
                ++i;  // the rest of the split note
            } else {
                kept.back().count = next.first - kept.back().first;
            }
            continue;
        }
        kept.push_back(s);
    }
    return kept;
}

// What is wrong with `heard` as the sound of `notes`; empty when each note sounds in order at
// its pitch (within 2 %) and for its length (within 20 ms; the last one's end is the silence
// after it), then silence to the end.
std::string melody_faults(const std::vector<melody_note>& notes,
                          const std::vector<platform::SoundSegment>& heard) {
    std::ostringstream faults;
    const std::size_t due = notes.back().frequency_hz == 0 ? notes.size() : notes.size() + 1;
    if (heard.size() != due) {
        faults << heard.size() << " sounds and silences heard, " << due << " due;";
    } else {
        for (std::size_t i = 0; i < notes.size(); ++i) {
            const double hz = notes[i].frequency_hz;
            if (std::abs(heard[i].frequency_hz - hz) > 0.02 * hz)
                faults << " note " << i << " is not at " << hz << " Hz;";
            if (i + 1 < notes.size() && std::abs(ms_of(heard[i].count) - notes[i].length_ms) > 20)
                faults << " note " << i << " is not " << notes[i].length_ms << " ms long;";
        }
        if (heard.back().frequency_hz != 0) faults << " no silence after the melody;";
    }
    if (faults.tellp() > 0) faults << describe(heard);
    return faults.str();
}

class WarningSound : public ::testing::Test {
  protected:
    // Starts the server with `helper` as its "SoundCommand" (none when empty) and `env` added.
    // Its input devices are an empty folder: no PC speaker, on any machine, so a melody that
    // cannot reach the sound server falls to silence, and the log says so.
    void start_server(const std::string& helper, std::map<std::string, std::string> env) {
        std::string registry =
            "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"" + installation_->dir() + "\"\n";
        if (!helper.empty()) registry += "\"SoundCommand\"=\"" + helper + "\"\n";
        installation_->write_registry(registry);
        const std::string no_speaker = installation_->dir() + "/no-input-devices";
        fs::create_directories(no_speaker);
        env.emplace("PLADORN_INPUT_DIR", no_speaker);
        server_ = std::make_unique<server_child>(*installation_, free_port(), env);
        ASSERT_TRUE(server_->wait_ready()) << server_->err();
    }
    void start_server(const SoundDaemon& daemon) {
        start_server(helper_path(), {{"PULSE_SERVER", daemon.server()}, {"HOME", daemon.home()}});
    }

    // Sends "play" as the settings page's Test sound does; returns the time it was sent.
    Clock::time_point play(const std::string& melody) {
        const Clock::time_point sent = Clock::now();
        protocol_client client(server_->port());
        EXPECT_EQ(client.call("play", melody), 0);
        return sent;
    }

    // Waits until the recording holds sound after `since`; returns its first sample. The server
    // gives a helper 5 s to connect to the sound server, which it may take on a busy machine.
    static std::size_t heard(const SoundRecorder& recorder, Clock::time_point since) {
        std::optional<std::size_t> first;
        const bool sounded = eventually(
            [&] {
                first = recorder.first_sound_after(since);
                return first.has_value();
            },
            kLongestStart + 2s);
        EXPECT_TRUE(sounded) << "no sound in the recording";
        return first ? *first : recorder.received();
    }

    std::vector<pid_t> helpers() const { return platform::child_processes(server_->pid()); }

    // Those of a stopped server's helpers that still run a moment after the stop. The server
    // kills them as it stops and reaps those that go within its last 100 ms; on a busy machine
    // one may still be dying when the server is gone, and its zombie is then init's to reap.
    static std::vector<pid_t> left_running(std::vector<pid_t> helpers) {
        eventually(
            [&] {
                std::erase_if(helpers, platform::process_ended);
                return helpers.empty();
            },
            2s);
        return helpers;
    }

    // The log's lines about melodies that cannot sound, from "Warning melodies" on.
    std::vector<std::string> cannot_sound_lines() const {
        std::vector<std::string> lines;
        std::istringstream log(installation_->read_log());
        for (std::string line; std::getline(log, line);) {
            const std::size_t at = line.find(kCannotSound);
            if (at != std::string::npos) lines.push_back(line.substr(at));
        }
        return lines;
    }

    // How many such lines a run logs: one, as the server has no PC speaker to take over.
    static std::size_t expected_lines() { return 1; }

    // A new installation, for a new server run.
    void renew() {
        server_.reset();
        installation_ = std::make_unique<temp_installation>();
    }

    std::unique_ptr<temp_installation> installation_ = std::make_unique<temp_installation>();
    std::unique_ptr<server_child> server_;
};

// The tests that play into a private sound server, each against every one installed here (or
// those named in PLADORN_SOUND_DAEMONS); the test's name ends in the daemon's.
class WarningSoundThrough : public WarningSound,
                            public ::testing::WithParamInterface<SoundDaemonKind> {
  protected:
    std::unique_ptr<SoundDaemon> start_daemon() { return platform::start_sound_daemon(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Each, WarningSoundThrough,
                         ::testing::ValuesIn(platform::sound_daemons_to_test()),
                         [](const auto& info) { return platform::to_string(info.param); });

TEST_P(WarningSoundThrough, ARealMelodyIsHeardNoteByNoteThroughTheSessionsSoundServer) {
    const std::unique_ptr<SoundDaemon> daemon = start_daemon();
    SoundRecorder recorder(*daemon);
    start_server(*daemon);
    for (const std::string name : {"Siren", "Phone"}) {
        SCOPED_TRACE(name);
        const std::vector<melody_note> notes = melody_notes(name);
        // A private sound server on a machine with more work than cores (the tests run beside
        // builds and other tests) now and then drops part of a note from any client's stream. A
        // melody heard with a fault is played again, up to three times in all: a helper that
        // plays it wrong does so every time.
        std::string faults;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            const Clock::time_point sent = play(name);
            const std::size_t first = heard(recorder, sent);
            const Clock::time_point started = recorder.recording().time_of(first);
            EXPECT_LT(started - sent, kLongestStart) << "the melody started late";
            ASSERT_TRUE(recorder.wait_until(std::max(started, sent) + melody_length(name) + 1s));
            const Recording r = recorder.recording();
            const std::vector<std::int16_t> played(r.samples.begin() + first, r.samples.end());
            faults = melody_faults(
                notes, without_dropouts(platform::sound_segments(played, Recording::rate)));
            // The helper of the melody is gone once it has played.
            EXPECT_TRUE(eventually([&] { return helpers().empty(); }, 2s));
            if (faults.empty()) break;
            std::cerr << name << ", play " << attempt << ": " << faults << "\n";
        }
        EXPECT_EQ(faults, "");
    }
    EXPECT_TRUE(cannot_sound_lines().empty()) << installation_->read_log();
}

TEST_P(WarningSoundThrough, AStopSilencesTheMelodyAtOnceAndLeavesNoHelper) {
    const std::unique_ptr<SoundDaemon> daemon = start_daemon();
    SoundRecorder recorder(*daemon);
    start_server(*daemon);

    // Stopped inside the Siren's second note, as a new "play" of "<None>" stops it.
    const std::size_t first = heard(recorder, play("Siren"));
    std::this_thread::sleep_until(recorder.recording().time_of(first) + 450ms);
    ASSERT_EQ(helpers().size(), 1u);
    const Clock::time_point stop = play("<None>");
    EXPECT_TRUE(eventually([&] { return helpers().empty(); }, 1s)) << "helper left running";
    ASSERT_TRUE(recorder.wait_until(stop + 700ms));
    const Recording r = recorder.recording();
    const std::optional<std::size_t> last = r.last_sound();
    ASSERT_TRUE(last);
    // At once: long before the second of melody that the sound server holds ahead would have
    // played out. The margin is for the command, the helper's end and the sound server's notice
    // of it, each of which waits for the processor on a busy machine.
    EXPECT_LE(r.time_of(*last) - stop, 250ms);

    // A server stopped while a melody plays stops in its usual time, and ends the helper.
    heard(recorder, play("Alarm2"));
    const std::vector<pid_t> playing = helpers();
    ASSERT_EQ(playing.size(), 1u);
    const Clock::time_point stopping = Clock::now();
    EXPECT_EQ(server_->stop(), 0);
    EXPECT_LT(Clock::now() - stopping, 5s);
    EXPECT_TRUE(left_running(playing).empty()) << "helper left running";
}

TEST_F(WarningSound, WithNoWayToSoundTheLogSaysWhyOnce) {
    // Missing inside the test's own folder: a path elsewhere, such as /nonexistent, may exist.
    const std::string missing = installation_->dir() + "/missing/bin/pladorn-sound";
    const std::string no_daemon = "unix:" + installation_->dir() + "/no-daemon";
    struct Case {
        const char* what;
        std::string helper;
        std::string why;
    };
    const Case cases[] = {
        {"no sound server", helper_path(),
         "no sound server: " + installation_->dir() + "/no-daemon: No such file or directory"},
        {"helper missing", missing, "the sound helper " + missing + " is missing"},
        {"helper not configured", "",
         "the sound helper is not configured (registry value SoundCommand)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        start_server(c.helper, {{"PULSE_SERVER", no_daemon}, {"HOME", installation_->dir()}});
        for (const char* melody : {"Siren", "Phone", "Alarm"}) {
            play(melody);
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_TRUE(
            eventually([&] { return cannot_sound_lines().size() >= expected_lines(); }, 5s));
        std::this_thread::sleep_for(500ms);
        const std::vector<std::string> lines = cannot_sound_lines();
        EXPECT_EQ(lines.size(), expected_lines());
        if (!lines.empty()) {
            EXPECT_EQ(lines[0], kCannotSound + c.why + kInSilence);
        }
        EXPECT_TRUE(helpers().empty());
        EXPECT_EQ(server_->stop(), 0);
    }
}

TEST_P(WarningSoundThrough, ASoundServerKilledMidMelodyIsReportedOnceAndLeavesNoHelper) {
    const std::unique_ptr<SoundDaemon> daemon = start_daemon();
    {
        SoundRecorder recorder(*daemon);
        start_server(*daemon);
        heard(recorder, play("Alarm2"));
        daemon->kill_now();
    }
    EXPECT_TRUE(eventually([&] { return cannot_sound_lines().size() >= expected_lines(); }, 5s));
    EXPECT_TRUE(eventually([&] { return helpers().empty(); }, 2s)) << "helper left running";
    // Later melodies find no sound server either, and say nothing more.
    play("Siren");
    std::this_thread::sleep_for(1s);
    const std::vector<std::string> lines = cannot_sound_lines();
    ASSERT_EQ(lines.size(), expected_lines()) << installation_->read_log();
    if (!lines.empty()) {
        EXPECT_EQ(lines[0].rfind(kCannotSound + "sound server lost: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(kInSilence), std::string::npos) << lines[0];
    }
    EXPECT_TRUE(eventually([&] { return helpers().empty(); }, 3s)) << "helper left running";
}

TEST_P(WarningSoundThrough, AHungSoundServerHoldsUpNothing) {
    const std::unique_ptr<SoundDaemon> daemon = start_daemon();
    SoundRecorder recorder(*daemon);
    start_server(*daemon);
    heard(recorder, play("Alarm2"));
    daemon->pause();
    // The helper that no longer gets its sound taken is ended, and the melody goes on without it.
    EXPECT_TRUE(eventually([&] { return helpers().empty(); }, 6s)) << "stuck helper not ended";
    EXPECT_TRUE(eventually([&] { return cannot_sound_lines().size() >= expected_lines(); }, 1s));
    const std::vector<std::string> lines = cannot_sound_lines();
    ASSERT_EQ(lines.size(), expected_lines());
    if (!lines.empty()) {
        EXPECT_EQ(lines[0], kCannotSound + "the sound server stopped taking sound" + kInSilence);
    }

    // A new melody, whose helper now waits for the hung server, does not hold up the command,
    // nor does the next one, which ends that helper; and neither does a server stop. A command
    // held by the helper would wait the 5 s the server gives it to answer; one that waits only
    // for the core, which the main cycle holds for a pass, answers well within a second even on
    // a busy machine under AddressSanitizer.
    protocol_client client(server_->port());
    for (const char* melody : {"Siren", "Phone"}) {
        SCOPED_TRACE(melody);
        const Clock::time_point sent = Clock::now();
        EXPECT_EQ(client.call("play", std::string(melody)), 0);
        EXPECT_LT(Clock::now() - sent, 1s);
        std::this_thread::sleep_for(300ms);
    }
    const std::vector<pid_t> waiting = helpers();
    const Clock::time_point stopping = Clock::now();
    EXPECT_EQ(server_->stop(), 0);
    EXPECT_LT(Clock::now() - stopping, 5s);
    EXPECT_TRUE(left_running(waiting).empty()) << "helper left running";
}

}  // namespace
