/*
 * Tests tone sinks by passing a scripted waiter in place of real waiting: the silent sink, the
 * search for a PC speaker where no real device exists, and the fake sink's record of notes and
 * stops.
 */
#include "platform/beep.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_beep.h"
#include "temp_dir.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

// A waiter that records what it was asked to wait and stops after `allow` waits.
struct ScriptedWaiter {
    int allow = 1000;
    std::vector<milliseconds> waits;
    ToneWaiter fn() {
        return [this](milliseconds d) {
            waits.push_back(d);
            // For example, with allow = 2 the first two waits return true and the third returns
            // false, which stands for a stop.
            return static_cast<int>(waits.size()) <= allow;
        };
    }
};

TEST(ToneSink, WithoutADeviceThereIsNoPcSpeakerAndSilenceKeepsTheTime) {
    TempDir dir;
    // A file that merely has a device's name must not be written to.
    const std::string fake_device = dir.write("event0", "");
    dir.write("mouse0", "");
    // Neither a folder of empty files with device names nor a missing path yields a speaker.
    EXPECT_EQ(open_pc_speaker(dir.path()), nullptr);
    EXPECT_EQ(open_pc_speaker(dir.file("none")), nullptr);
    EXPECT_EQ(read_file(fake_device), "");

    ScriptedWaiter waiter;
    const std::unique_ptr<ToneSink> silent = make_silent_tone_sink();
    // The silent sink waits each note's full length and reports that it was not stopped.
    EXPECT_TRUE(silent->beep(440, 300, waiter.fn()));
    EXPECT_TRUE(silent->beep(5, 20, waiter.fn()));  // unplayable frequency keeps its time
    EXPECT_TRUE(silent->rest(40, waiter.fn()));
    EXPECT_EQ(waiter.waits,
              (std::vector<milliseconds>{milliseconds(300), milliseconds(20), milliseconds(40)}));
}

TEST(ToneSink, StopInsideANoteIsReported) {
    ScriptedWaiter waiter;
    waiter.allow = 0;
    EXPECT_FALSE(make_silent_tone_sink()->beep(440, 300, waiter.fn()));
}

TEST(FakeToneSink, RecordsNotesAndSeesStops) {
    FakeToneSink sink;
    ScriptedWaiter waiter;
    waiter.allow = 2;
    EXPECT_TRUE(sink.beep(500, 300, waiter.fn()));
    EXPECT_TRUE(sink.beep(2000, 300, waiter.fn()));
    EXPECT_FALSE(sink.beep(500, 300, waiter.fn()));  // stopped between notes
    // Without real time, the fake sink waits zero milliseconds for each note.
    EXPECT_EQ(waiter.waits, std::vector<milliseconds>(3, milliseconds(0)));
    using Note = FakeToneSink::Note;
    EXPECT_EQ(sink.notes(), (std::vector<Note>{{500, 300}, {2000, 300}, {500, 300}}));
    // The third note is still recorded even though the wait after it reported a stop.
    EXPECT_EQ(sink.interrupted(), 1);

    sink.clear();
    // In real time, the waiter is asked for the note's own length, here 10 ms.
    sink.set_real_time(true);
    ScriptedWaiter real;
    EXPECT_TRUE(sink.beep(100, 10, real.fn()));
    EXPECT_EQ(real.waits, std::vector<milliseconds>{milliseconds(10)});
    EXPECT_EQ(sink.notes().size(), 1u);
}

}  // namespace
}  // namespace platform
