// The sound helper's own decisions, without a sound server or logind: whose session it plays
// for, whose sound server it may connect to and as whom, and the samples of a note.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/sound_helper/server_socket.h"
#include "platform/sound_helper/session.h"
#include "platform/sound_helper/tone.h"
#include "platform/testing/sound_analysis.h"

namespace sound_helper {
namespace {

TEST(SoundHelperSession, TheSessionAtTheComputersSeatIsChosen) {
    struct Case {
        const char* what;
        std::vector<login_session> sessions;
        std::optional<uid_t> user;
    };
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"only a remote text console", {{"1", true, "tty", 1000, ""}}, std::nullopt},
        {"graphical but not in front", {{"2", false, "x11", 1000, "seat0"}}, std::nullopt},
        {"x11 at the seat", {{"1", true, "tty", 0, ""}, {"2", true, "x11", 1001, "seat0"}}, 1001},
        {"wayland after an inactive x11",
         {{"2", false, "x11", 1001, "seat0"}, {"3", true, "wayland", 1002, "seat0"}},
         1002},
        // logind counts a seatless session (xrdp, VNC) as always active.
        {"seat0 after a remote session",
         {{"4", true, "x11", 1003, ""}, {"5", true, "wayland", 1004, "seat0"}},
         1004},
        {"seat0 before a remote session",
         {{"5", true, "wayland", 1004, "seat0"}, {"4", true, "x11", 1003, ""}},
         1004},
        {"a text console in front of the seat",
         {{"6", true, "x11", 1003, ""}, {"7", true, "tty", 1005, "seat0"}},
         1005},
        {"an inactive seat0 session leaves the remote one",
         {{"8", false, "wayland", 1004, "seat0"}, {"9", true, "x11", 1003, ""}},
         1003},
        {"only remote sessions: the first graphical",
         {{"1", true, "tty", 1000, ""}, {"4", true, "x11", 1003, ""}, {"5", true, "x11", 1006, ""}},
         1003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(graphical_session_user(c.sessions), c.user);
    }
}

TEST(SoundHelperServer, OnlyALocalSocketIsTaken) {
    struct Case {
        std::string server;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"unix:/run/user/1000/pulse/native", "/run/user/1000/pulse/native"},
        {"/tmp/pulse/native", "/tmp/pulse/native"},
        {"unix:", std::nullopt},
        {"unix:relative/native", std::nullopt},
        {"tcp:192.0.2.1:4713", std::nullopt},
        {"tcp6:[::1]", std::nullopt},
        {"localhost", std::nullopt},
        {"{0123abcd}unix:/run/user/0/pulse/native", std::nullopt},
        {"unix:/run/user/0/pulse/native tcp:host", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(unix_socket_path(c.server), c.path);
    }
}

TEST(SoundHelperServer, TheSocketsOwnerIsWhomTheHelperPlaysAs) {
    const mode_t sock = S_IFSOCK | 0777, dir = S_IFDIR | 0700;
    struct Case {
        const char* what;
        file_facts folder, socket;
        std::optional<uid_t> user;
    };
    const Case cases[] = {
        {"a user's runtime folder", {1000, dir}, {1000, sock}, 1000},
        {"root's own session", {0, dir}, {0, sock}, 0},
        {"a user's socket in a folder of root's", {0, S_IFDIR | 0755}, {1000, sock}, 1000},
        {"a user's socket in sticky /tmp", {0, S_IFDIR | S_ISVTX | 0777}, {1000, sock}, 1000},
        {"root's socket in sticky /tmp", {0, S_IFDIR | S_ISVTX | 0777}, {0, sock}, 0},
        // A hard link to root's socket, or another user's, put in a user's folder.
        {"root's socket in a user's folder", {1000, dir}, {0, sock}, std::nullopt},
        {"another user's socket in a user's folder", {1000, dir}, {1001, sock}, std::nullopt},
        {"root's socket in a folder others write to", {0, S_IFDIR | 0777}, {0, sock}, std::nullopt},
        {"root's socket in a group-writable folder", {0, S_IFDIR | 0770}, {0, sock}, std::nullopt},
        {"a symbolic link", {1000, dir}, {1000, S_IFLNK | 0777}, std::nullopt},
        {"a regular file", {0, dir}, {0, S_IFREG | 0644}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const socket_user who = sound_server_user(c.folder, c.socket);
        EXPECT_EQ(who.uid, c.user);
        EXPECT_EQ(who.refusal.empty(), c.user.has_value()) << who.refusal;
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
