// The sound helper as the server drives it, with scripts in its place: what it is told, what it
// says, and that it is always ended and reaped, whatever it does.
#include "platform/sound_command.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/installation.h"
#include "platform/testing/children.h"
#include "temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Every test writes its helper script and registry file into `dir_` and opens the helper through
// `reaper_`, so `expect_no_child` can check both the process list and the reaper's own count
// afterwards.
class SoundCommand : public ::testing::Test {
  protected:
    // Installs `script` as the sound command and returns the registry file naming it.
    std::string install(const std::string& script) {
        const std::string path = dir_.write("helper", "#!/bin/sh\n" + script);
        ::chmod(path.c_str(), 0700);
        // The registry line has the form "SoundCommand"="<path>"; the quotes around the path are
        // part of the string.
        return registry_with("\"SoundCommand\"=\"" + path + "\"\n");
    }
    std::string registry_with(const std::string& values) {
        // The values go under this key's header, so a registry file without a matching line leaves
        // SoundCommand unset.
        return dir_.write("registry", "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n" + values);
    }
    MelodyStreamOpening open(const std::string& registry, const SoundCommandLimits& limits = {},
                             const ToneWaiter& wait = sleep_waiter) {
        // Every opening shares the fixture's one reaper, so any helper that outlives its stream is
        // left to the reaper that `expect_no_child` asks.
        return open_sound_command(installation_key, registry, kMelody, wait, reaper_, limits);
    }
    // Asks the stream every 10 ms, for up to five seconds, until it has failed.
    static bool fails(MelodyStream& stream) {
        // 500 checks, 10 ms apart, give the five-second bound.
        for (int i = 0; i < 500; ++i) {
            if (!stream.playing()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The melody is a 500 Hz tone, a 300 ms rest (0 Hz) and a 10 ms tone at 2000 Hz: three notes
    // in all.
    const std::vector<Tone> kMelody = {{500, 300}, {0, 300}, {2000, 10}};
    // An ended helper is reaped at once or, a moment later, by the reaper's thread.
    void expect_no_child() {
        // The check waits up to 100 × 10 ms = 1 s for the reaper's thread before it asserts that
        // no children are left.
        for (int i = 0; i < 100 && !child_processes(::getpid()).empty(); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(child_processes(::getpid()).empty());
        EXPECT_EQ(reaper_->unreaped(), 0u);
    }

    TempDir dir_;
    std::vector<std::string> reports_;  // what the reaper logged
    // `reaper_` is declared after `reports_`, so it is destroyed first, and its logging lambda
    // never writes into a vector that has already been destroyed.
    std::shared_ptr<HelperReaper> reaper_ = std::make_shared<HelperReaper>(
        [this](const std::string& line) { reports_.push_back(line); });
};

TEST_F(SoundCommand, AnUnusableValueSaysWhy) {
    // Missing inside the test's own folder: a path elsewhere, such as /nonexistent, may exist.
    const std::string missing = dir_.file("missing/pladorn-sound");
    struct Case {
        std::string values;
        std::string failure;
    };
    const Case cases[] = {
        {"", "the sound helper is not configured (registry value SoundCommand)"},
        {"\"SoundCommand\"=\"\"\n",
         "the sound helper is not configured (registry value SoundCommand)"},
        {"\"SoundCommand\"=dword:1\n", "the registry value SoundCommand is not a string"},
        {"\"SoundCommand\"=\"pladorn-sound\"\n",
         "the sound helper pladorn-sound is not an absolute path"},
        {"\"SoundCommand\"=\"" + missing + "\"\n", "the sound helper " + missing + " is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        // Each case writes a new registry file with only that value, so no case depends on an
        // earlier one.
        const MelodyStreamOpening opening = open(registry_with(c.values));
        EXPECT_EQ(opening.stream, nullptr);
        EXPECT_EQ(opening.failure, c.failure);
    }
    // The registry file itself does not exist. Only the start of the failure is fixed, because
    // what follows it may vary.
    const MelodyStreamOpening no_file = open(dir_.file("no-registry"));
    // `rfind(prefix, 0) == 0` is true only when the failure begins with the prefix.
    EXPECT_EQ(no_file.failure.rfind("the sound helper is not configured", 0), 0u)
        << no_file.failure;
}

TEST_F(SoundCommand, AHelperThatCannotPlaySaysWhy) {
    struct Case {
        std::string script;
        std::string failure;
    };
    const Case cases[] = {
        {"echo 'no sound server: Connection refused'; exit 1",
         "no sound server: Connection refused"},
        {"echo 'no active graphical session'; exit 1", "no active graphical session"},
        {"exit 3", "the sound helper exited with status 3"},
        {"kill -9 $$", "the sound helper was ended by signal 9"},
        {"exec sleep 30", "the sound helper did not answer within 300 ms"},
    };
    SoundCommandLimits limits;
    // The 300 ms ready limit is the number expected in the "did not answer" failure. The `sleep
    // 30` case must be ended and reaped long before it would exit.
    limits.ready = 300ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const MelodyStreamOpening opening = open(install(c.script), limits);
        EXPECT_EQ(opening.stream, nullptr);
        EXPECT_EQ(opening.failure, c.failure);
        // Each failed start must leave no child behind, whether the helper exited, was killed or
        // was still running.
        expect_no_child();
    }
}

TEST_F(SoundCommand, TheWholeMelodyReachesTheHelperWhichIsLetPlayOut) {
    const std::string notes = dir_.file("notes");
    // The script records its NOTIFY_SOCKET, or "none" if unset, answers "ready", echoes each note
    // and answers "ok", and writes "end" only after its input ends.
    const std::string registry = install("echo \"${NOTIFY_SOCKET-none}\" > '" + notes +
                                         "'\n"
                                         "echo ready\n"
                                         "while read hz ms; do echo \"$hz $ms\" >> '" +
                                         notes + "'; echo ok; done\necho end >> '" + notes + "'\n");
    ::setenv("NOTIFY_SOCKET", "@systemd-notify", 1);  // the helper must not speak for us
    // The variable is set only while the helper starts; the expected "none" line shows it was not
    // passed on.
    MelodyStreamOpening opening = open(registry);
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_NE(opening.stream, nullptr) << opening.failure;
    // Each `playing()` call hands one note to the helper, so three calls send the whole melody.
    for (std::size_t i = 0; i < kMelody.size(); ++i) EXPECT_TRUE(opening.stream->playing());
    opening.stream->finish(sleep_waiter);
    EXPECT_EQ(opening.stream->failure(), "");
    // "end" in the file shows that `finish` let the helper run until its input ended.
    EXPECT_EQ(read_file(notes), "none\n500 300\n0 300\n2000 10\nend\n");
    expect_no_child();
}

TEST_F(SoundCommand, AHelperBehindTheMelodysTimeWithinTheLagIsLetPlayOut) {
    // Late by a second (it started late, or waited for the processor): more than the drain,
    // less than the lag.
    const std::string notes = dir_.file("notes");
    const std::string registry = install(
        "echo ready; sleep 1; while read note; do echo ok; done; echo end > '" + notes + "'\n");
    SoundCommandLimits limits;
    limits.drain = 200ms;
    limits.lag = 5s;
    MelodyStreamOpening opening = open(registry, limits);
    ASSERT_NE(opening.stream, nullptr) << opening.failure;
    opening.stream->finish(sleep_waiter);
    EXPECT_EQ(opening.stream->failure(), "");
    EXPECT_EQ(read_file(notes), "end\n");
    expect_no_child();
}

TEST_F(SoundCommand, AHelperThatFailsMidMelodyFailsTheStream) {
    struct Case {
        std::string script;
        std::string failure;
    };
    const Case cases[] = {
        {"echo ready; read note; echo 'sound server lost: Connection terminated'; exit 1",
         "sound server lost: Connection terminated"},
        {"echo ready; read note; echo ok; exit 0", "the sound helper exited with status 0"},
        // Neither reads nor plays: the sound server behind it hangs.
        {"echo ready; exec sleep 30", "the sound server stopped taking sound"},
    };
    SoundCommandLimits limits;
    // A 100 ms lag lets the helper that never reads be judged as hung quickly.
    limits.lag = 100ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        MelodyStreamOpening opening = open(install(c.script), limits);
        ASSERT_NE(opening.stream, nullptr) << opening.failure;
        EXPECT_TRUE(fails(*opening.stream));
        EXPECT_EQ(opening.stream->failure(), c.failure);
        // Once failed, the stream stays failed.
        EXPECT_FALSE(opening.stream->playing());  // for good
        expect_no_child();
    }
}

TEST_F(SoundCommand, TheHelperIsEndedAtOnceOnAStopAndAfterABoundedEnd) {
    const std::string stuck =
        "echo ready; while read note; do echo ok; done; exec sleep 30";  // ignores the end
    SoundCommandLimits limits;
    limits.drain = 200ms;
    // A waiter that returns false means a stop was asked for.
    const ToneWaiter stop = [](std::chrono::milliseconds) { return false; };
    struct Case {
        const char* what;
        void (*end)(MelodyStreamOpening&, const ToneWaiter&);
    };
    // A stream is ended here in three ways: by being destroyed, by a finish that waits out the
    // drain, and by a finish that is stopped.
    const Case cases[] = {
        {"melody stopped", [](MelodyStreamOpening& o, const ToneWaiter&) { o.stream.reset(); }},
        {"end not taken",
         [](MelodyStreamOpening& o, const ToneWaiter&) { o.stream->finish(sleep_waiter); }},
        {"stopped while playing out",
         [](MelodyStreamOpening& o, const ToneWaiter& w) { o.stream->finish(w); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MelodyStreamOpening opening = open(install(stuck), limits);
        ASSERT_NE(opening.stream, nullptr) << opening.failure;
        ASSERT_TRUE(opening.stream->playing());
        c.end(opening, stop);
        expect_no_child();
    }

    // A stop while the helper starts up ends it too.
    const MelodyStreamOpening stopped = open(install("exec sleep 30"), {}, stop);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.stream, nullptr);
    expect_no_child();
}

}  // namespace
}  // namespace platform
