// The melodies as exact note sequences, and the player that lets one melody play at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/testing/fake_beep.h"
#include "server/core/sound_thread.h"

namespace {

using Note = melody_note;

std::vector<std::uint32_t> frequencies(const std::vector<Note>& notes, std::size_t from,
                                       std::size_t count) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = from; i < from + count; ++i) out.push_back(notes.at(i).frequency_hz);
    return out;
}

using F = std::vector<std::uint32_t>;

TEST(Melodies, AlarmIsOneSlowSweepUpAndDown) {
    const std::vector<Note> n = melody_notes("Alarm");
    ASSERT_EQ(n.size(), 210u + 208u);
    for (const Note& note : n) EXPECT_EQ(note.length_ms, 10u);
    EXPECT_EQ(frequencies(n, 0, 5), (F{100, 106, 112, 118, 124}));
    EXPECT_EQ(frequencies(n, 207, 3), (F{3882, 3925, 3969}));
    EXPECT_EQ(frequencies(n, 210, 4), (F{4000, 3955, 3911, 3867}));
    EXPECT_EQ(frequencies(n, 414, 4), (F{123, 117, 111, 105}));
}

TEST(Melodies, Alarm2IsThreeFastSweeps) {
    const std::vector<Note> n = melody_notes("Alarm2");
    ASSERT_EQ(n.size(), 3u * (130u + 127u));
    for (std::size_t round = 0; round < 3; ++round) {
        const std::size_t at = round * 257;
        EXPECT_EQ(frequencies(n, at, 5), (F{100, 107, 114, 121, 128}));
        EXPECT_EQ(frequencies(n, at + 127, 3), (F{3808, 3889, 3971}));
        EXPECT_EQ(frequencies(n, at + 130, 4), (F{4000, 3915, 3832, 3751}));
        EXPECT_EQ(frequencies(n, at + 253, 4), (F{128, 121, 114, 107}));
    }
}

TEST(Melodies, SirenAndPhone) {
    std::vector<Note> siren, phone;
    for (int i = 0; i < 5; ++i) {
        siren.insert(siren.end(), {{500, 300}, {2000, 300}});
        phone.insert(phone.end(), {{500, 300}, {0, 300}});
    }
    EXPECT_EQ(melody_notes("Siren"), siren);
    EXPECT_EQ(melody_notes("Phone"), phone);
}

TEST(Melodies, OtherNamesPlayNothing) {
    for (const char* name : {"<None>", "", "alarm", "ALARM2", "Siren ", "Beep"})
        EXPECT_TRUE(melody_notes(name).empty()) << name;
}

TEST(Melodies, SilencesAreRestsAndTonesAreBeeps) {
    platform::FakeToneSink sink;
    const bool played =
        play_notes(melody_notes("Phone"), sink, [](std::chrono::milliseconds) { return true; });
    EXPECT_TRUE(played);
    EXPECT_EQ(sink.notes(), std::vector<platform::FakeToneSink::Note>(5, {500, 300}));
    EXPECT_EQ(sink.rests(), std::vector<std::uint32_t>(5, 300));
}

TEST(Melodies, ManyShortNotesKeepOneScheduleWhenWaitsWakeLate) {
    // Time moves only when the melody waits; every wait wakes 1 ms late, and one of them 25 ms.
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::time_point() + 1h;
    auto now = start;
    int waits = 0;
    const auto late_wait = [&](std::chrono::milliseconds length) {
        now += length + (++waits == 100 ? 25ms : 1ms);
        return true;
    };
    const std::vector<Note> alarm = melody_notes("Alarm");  // 418 notes of 10 ms
    const std::unique_ptr<platform::ToneSink> silent = platform::make_silent_tone_sink();
    ASSERT_TRUE(play_notes(alarm, *silent, late_wait, [&] { return now; }));
    // The melody ends where its notes end, late only by its last wake-up, not by 418 of them.
    EXPECT_EQ(now - start, 4180ms + 1ms);
}

TEST(Melodies, AStopEndsTheMelodyAtOnce) {
    platform::FakeToneSink sink;
    sink.set_real_time(true);
    int calls = 0;
    const bool played = play_notes(melody_notes("Siren"), sink,
                                   [&](std::chrono::milliseconds) { return ++calls < 3; });
    EXPECT_FALSE(played);
    EXPECT_EQ(sink.notes().size(), 3u);
}

// Waits until the sink has begun `count` notes; false after ten seconds.
bool wait_for_notes(const platform::FakeToneSink& sink, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink.notes().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(SoundPlayer, PlaysTheWholeMelodyOnItsOwnThread) {
    auto sink = std::make_shared<platform::FakeToneSink>();
    sound_player player;
    player.play("Siren", sink);
    player.wait_until_done();
    std::vector<platform::FakeToneSink::Note> expected;
    for (const Note& n : melody_notes("Siren")) expected.push_back({n.frequency_hz, n.length_ms});
    EXPECT_EQ(sink->notes(), expected);
    // The output was opened once, with the whole melody, and let play out at its end.
    EXPECT_EQ(sink->opened(), 1);
    EXPECT_EQ(sink->melody(), melody_notes("Siren"));
    EXPECT_EQ(sink->finished(), 1);
}

TEST(SoundPlayer, ANewMelodyCutsTheOldOneShortInsideItsNote) {
    auto sink = std::make_shared<platform::FakeToneSink>();
    sink->set_real_time(true);
    sound_player player;
    player.play("Siren", sink);  // ten notes of 300 ms
    ASSERT_TRUE(wait_for_notes(*sink, 1));
    player.play("Phone", sink);
    // The Siren was stopped inside a note, not played on to its end (by its own thread, a
    // moment later: play does not wait for it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sink->interrupted() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(sink->interrupted(), 1);
    EXPECT_LT(sink->notes().size(), 10u + 1u);
    ASSERT_TRUE(wait_for_notes(*sink, sink->notes().size() + 1));
    EXPECT_EQ(sink->notes().back(), (platform::FakeToneSink::Note{500, 300}));
}

TEST(SoundPlayer, NoneEndsTheMelodyAndPlaysNothing) {
    auto sink = std::make_shared<platform::FakeToneSink>();
    sink->set_real_time(true);
    sound_player player;
    player.play("Alarm", sink);
    ASSERT_TRUE(wait_for_notes(*sink, 1));
    player.play("<None>", sink);
    const std::size_t heard = sink->notes().size();
    player.wait_until_done();
    EXPECT_EQ(sink->notes().size(), heard);
    EXPECT_LT(heard, melody_notes("Alarm").size());
    // No melody opens no output, and the stopped one was ended, not let play out.
    EXPECT_EQ(sink->opened(), 1);
    EXPECT_EQ(sink->finished(), 0);
}

// An output that takes a minute to open, unless the melody is stopped meanwhile.
class SlowOutput final : public platform::ToneOutput {
  public:
    std::unique_ptr<platform::ToneSink> open(const std::vector<platform::Tone>&,
                                             const platform::ToneWaiter& wait) override {
        if (!wait(std::chrono::minutes(1))) return nullptr;
        return platform::make_silent_tone_sink();
    }
};

TEST(SoundPlayer, AStopEndsAMelodyWhoseOutputIsStillOpening) {
    sound_player player;
    player.play("Siren", std::make_shared<SlowOutput>());
    const auto before = std::chrono::steady_clock::now();
    player.play("<None>", std::make_shared<platform::FakeToneSink>());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

// An output that takes half a second to open and takes no notice of a stop meanwhile, as a
// sound device or helper that hangs.
class HungOutput final : public platform::ToneOutput {
  public:
    std::unique_ptr<platform::ToneSink> open(const std::vector<platform::Tone>&,
                                             const platform::ToneWaiter&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return platform::make_silent_tone_sink();
    }
};

TEST(SoundPlayer, ANewMelodyNeverWaitsForTheOldOne) {
    auto sink = std::make_shared<platform::FakeToneSink>();
    sound_player player;
    player.play("Siren", std::make_shared<HungOutput>());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // inside the opening
    const auto before = std::chrono::steady_clock::now();
    player.play("Phone", sink);
    player.play("Alarm", sink);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    // The last melody still plays, once the hung one let go of the output or after a moment.
    ASSERT_TRUE(wait_for_notes(*sink, 1));
    EXPECT_EQ(sink->melody(), melody_notes("Alarm"));
    EXPECT_EQ(sink->opened(), 1);
}

TEST(SoundPlayer, DestroyedWhilePlayingStopsAndJoins) {
    auto sink = std::make_shared<platform::FakeToneSink>();
    sink->set_real_time(true);
    {
        sound_player player;
        player.play("Alarm2", sink);
        ASSERT_TRUE(wait_for_notes(*sink, 1));
    }
    const std::size_t heard = sink->notes().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(sink->notes().size(), heard);  // nothing plays on after the player is gone
}

}  // namespace
