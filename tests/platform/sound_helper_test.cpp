// The sound helper's own decisions, without a sound server or logind: whose session it plays
// for, and the samples of a note.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/sound_helper/session.h"
#include "platform/sound_helper/tone.h"
#include "platform/testing/sound_analysis.h"

namespace sound_helper {
namespace {

TEST(SoundHelperSession, TheFirstActiveGraphicalSessionIsChosen) {
    struct Case {
        const char* what;
        std::vector<login_session> sessions;
        std::optional<uid_t> user;
    };
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"only a text console", {{"1", true, "tty", 1000}}, std::nullopt},
        {"graphical but not in front", {{"2", false, "x11", 1000}}, std::nullopt},
        {"x11", {{"1", true, "tty", 0}, {"2", true, "x11", 1001}}, 1001},
        {"wayland after an inactive x11",
         {{"2", false, "x11", 1001}, {"3", true, "wayland", 1002}},
         1002},
        {"the first of two", {{"4", true, "wayland", 1003}, {"5", true, "x11", 1004}}, 1003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(graphical_session_user(c.sessions), c.user);
    }
}

std::vector<std::int16_t> samples_of(std::uint32_t hz, std::uint32_t ms) {
    note_samples note(hz, ms);
    std::vector<std::int16_t> all(note.total() + 10, 99);
    std::size_t at = 0, got;
    // Small blocks, as the helper writes a long note.
    while ((got = note.next(all.data() + at, 7)) > 0) at += got;
    EXPECT_EQ(at, note.total());
    all.resize(at);
    return all;
}

TEST(SoundHelperTone, ANoteIsAFadedSineOfItsFrequencyAndLength) {
    struct Case {
        std::uint32_t hz;
        std::uint32_t ms;
    };
    for (const Case c : {Case{500, 300}, Case{2000, 300}, Case{3969, 10}, Case{100, 10}}) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, " << c.ms << " ms");
        const std::vector<std::int16_t> s = samples_of(c.hz, c.ms);
        ASSERT_EQ(s.size(), c.ms * sample_rate / 1000);
        // It starts and ends near silence, and never comes near full scale.
        EXPECT_LT(std::abs(s.front()), 600);
        EXPECT_LT(std::abs(s.back()), 600);
        int peak = 0, crossings = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            peak = std::max(peak, std::abs(int{s[i]}));
            if (i > 0 && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
        }
        EXPECT_LE(peak, 10362);
        EXPECT_GT(peak, 8000);
        // Two sign changes per period.
        EXPECT_NEAR(crossings, 2.0 * c.hz * c.ms / 1000, 2.0);
    }
}

TEST(SoundHelperTone, SilenceAndUnplayableFrequenciesAreZeros) {
    for (const std::uint32_t hz : {0u, 5u, 30000u}) {
        SCOPED_TRACE(hz);
        const std::vector<std::int16_t> s = samples_of(hz, 20);
        EXPECT_EQ(s, std::vector<std::int16_t>(20 * sample_rate / 1000, 0));
    }
}

// The tests of the melodies through a real sound server read their recordings this way.
TEST(SoundHelperTone, NotesPlayedBackToBackReadBackAsTheseNotes) {
    struct Note {
        std::uint32_t hz, ms;
    };
    const std::vector<Note> melody = {{500, 300}, {2000, 300}, {0, 300}, {500, 300}, {0, 100}};
    std::vector<std::int16_t> all;
    for (const Note& n : melody) {
        const std::vector<std::int16_t> s = samples_of(n.hz, n.ms);
        all.insert(all.end(), s.begin(), s.end());
    }
    const std::vector<platform::SoundSegment> segments = platform::sound_segments(all, sample_rate);
    ASSERT_EQ(segments.size(), melody.size());
    for (std::size_t i = 0; i < melody.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(segments[i].frequency_hz, melody[i].hz, 0.01 * melody[i].hz);
        EXPECT_NEAR(segments[i].count * 1000.0 / sample_rate, melody[i].ms, 6.0);
    }
}

}  // namespace
}  // namespace sound_helper
