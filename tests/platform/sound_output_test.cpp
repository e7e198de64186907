// The order of outputs a melody tries (the session's sound, the PC speaker, silence) and the one
// log line about melodies that cannot sound, over fakes of each output.
#include "platform/sound_output.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/testing/fake_beep.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using Note = FakeToneSink::Note;

// A stream that plays `works` notes of its melody into `notes`, then fails with `why`.
class FakeStream final : public MelodyStream {
  public:
    FakeStream(std::vector<Tone> melody, std::vector<Note>& notes, int works, std::string why,
               bool& finished)
        : melody_(std::move(melody)),
          notes_(notes),
          works_(works),
          why_(std::move(why)),
          finished_(finished) {}
    bool playing() override {
        if (!failure_.empty() || works_-- <= 0) {
            failure_ = why_;
            return false;
        }
        const Tone due = melody_.at(notes_.size());
        notes_.push_back({due.frequency_hz, due.length_ms});
        return true;
    }
    void finish(const ToneWaiter&) override { finished_ = true; }
    std::string failure() const override { return failure_; }

  private:
    std::vector<Tone> melody_;
    std::vector<Note>& notes_;
    int works_;
    std::string why_;
    std::string failure_;
    bool& finished_;
};

struct Machine {
    // How many notes the stream takes before it fails; nullopt: it cannot be opened at all.
    std::optional<int> stream_works;
    bool speaker = false;
    std::vector<Note> streamed;
    bool stream_finished = false;
    std::shared_ptr<FakeToneSink> speaker_sink = std::make_shared<FakeToneSink>();
    std::vector<std::string> reports;
    std::vector<milliseconds> waits;

    std::unique_ptr<ToneOutput> output() {
        ToneOutputParts parts;
        parts.open_stream = [this](const std::vector<Tone>& melody, const ToneWaiter&) {
            MelodyStreamOpening opening;
            if (stream_works) {
                streamed.clear();
                opening.stream = std::make_unique<FakeStream>(
                    melody, streamed, *stream_works, "sound server lost: Connection terminated",
                    stream_finished);
            } else {
                opening.failure = "no sound server: Connection refused";
            }
            return opening;
        };
        parts.open_speaker = [this]() -> std::unique_ptr<ToneSink> {
            return speaker ? speaker_sink->open({}, ToneWaiter()) : nullptr;
        };
        parts.report = [this](const std::string& line) { reports.push_back(line); };
        return make_tone_output(std::move(parts));
    }
    ToneWaiter waiter() {
        return [this](milliseconds d) {
            waits.push_back(d);
            return true;
        };
    }
    // Plays the notes on a newly opened sink, as a melody thread does.
    void play(ToneOutput& output, const std::vector<Tone>& notes) {
        std::unique_ptr<ToneSink> sink = output.open(notes, waiter());
        ASSERT_NE(sink, nullptr);
        for (const Tone& n : notes) {
            const bool went_on = n.frequency_hz == 0
                                     ? sink->rest(n.length_ms, waiter())
                                     : sink->beep(n.frequency_hz, n.length_ms, waiter());
            ASSERT_TRUE(went_on);
        }
        sink->finish(waiter());
    }
};

const std::vector<Tone> kMelody = {{500, 300}, {0, 300}, {2000, 300}, {500, 300}};
const std::string kNoSound =
    "Warning melodies cannot sound: no sound server: Connection refused; no PC speaker. They "
    "keep their timing in silence.";
const std::string kLost =
    "Warning melodies cannot sound: sound server lost: Connection terminated; no PC speaker. "
    "They keep their timing in silence.";

TEST(ToneOutput, EachNoteGoesToTheFirstOutputThatWorks) {
    struct Case {
        const char* what;
        std::optional<int> stream_works;
        bool speaker;
        std::size_t streamed;          // notes and rests the stream played
        std::vector<Note> on_speaker;  // the tones the speaker played
        std::vector<std::string> reports;
        bool stream_finished;
    };
    const Case cases[] = {
        {"the session's sound", 100, true, 4, {}, {}, true},
        {"no sound server, a PC speaker",
         std::nullopt,
         true,
         0,
         {{500, 300}, {2000, 300}, {500, 300}},
         {},
         false},
        {"no sound server, no PC speaker", std::nullopt, false, 0, {}, {kNoSound}, false},
        {"sound server lost after two notes, a PC speaker",
         2,
         true,
         2,
         {{2000, 300}, {500, 300}},
         {},
         false},
        {"sound server lost after two notes, no PC speaker", 2, false, 2, {}, {kLost}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine;
        machine.stream_works = c.stream_works;
        machine.speaker = c.speaker;
        const std::unique_ptr<ToneOutput> output = machine.output();
        machine.play(*output, kMelody);
        EXPECT_EQ(machine.streamed.size(), c.streamed);
        EXPECT_EQ(machine.speaker_sink->notes(), c.on_speaker);
        EXPECT_EQ(machine.reports, c.reports);
        EXPECT_EQ(machine.stream_finished, c.stream_finished);
        // Whichever output took them, the notes kept their lengths: every note is a wait of
        // its length here, or went to the speaker (which takes no time in this test).
        std::size_t waited = 0;
        for (const milliseconds w : machine.waits) {
            if (w.count() == 0) continue;
            EXPECT_EQ(w, milliseconds(300));
            ++waited;
        }
        EXPECT_EQ(
            waited + machine.speaker_sink->notes().size() + machine.speaker_sink->rests().size(),
            kMelody.size());
    }
}

TEST(ToneOutput, TheReasonIsReportedOncePerOutput) {
    Machine machine;
    const std::unique_ptr<ToneOutput> output = machine.output();
    for (int melody = 0; melody < 3; ++melody) machine.play(*output, kMelody);
    // A stream that fails later does not report again either.
    machine.stream_works = 1;
    machine.play(*output, kMelody);
    EXPECT_EQ(machine.reports, std::vector<std::string>{kNoSound});
}

TEST(ToneOutput, AStopWhileTheStreamOpensOpensNothing) {
    ToneOutputParts parts;
    int speakers = 0;
    parts.open_stream = [](const std::vector<Tone>&, const ToneWaiter&) {
        MelodyStreamOpening opening;
        opening.stopped = true;
        return opening;
    };
    parts.open_speaker = [&]() -> std::unique_ptr<ToneSink> {
        ++speakers;
        return nullptr;
    };
    std::vector<std::string> reports;
    parts.report = [&](const std::string& line) { reports.push_back(line); };
    const std::unique_ptr<ToneOutput> output = make_tone_output(std::move(parts));
    EXPECT_EQ(output->open(kMelody, [](milliseconds) { return false; }), nullptr);
    EXPECT_EQ(speakers, 0);
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace platform
