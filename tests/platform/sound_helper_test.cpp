// The sound helper's own decisions, without a sound server or logind: whose session it plays
// for, whose sound server it may connect to and as whom, which links on the way it follows, and
// the samples of a note.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/sound_helper/server_socket.h"
#include "platform/sound_helper/session.h"
#include "platform/sound_helper/socket_walk.h"
#include "platform/sound_helper/tone.h"
#include "platform/testing/sound_analysis.h"
#include "temp_dir.h"

namespace sound_helper {
namespace {

namespace fs = std::filesystem;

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
    const mode_t sock = S_IFSOCK | 0777, dir = S_IFDIR | 0700, open_dir = S_IFDIR | 0755;
    const mode_t sticky = S_IFDIR | S_ISVTX | 0777, all_write = S_IFDIR | 0777;
    const mode_t group_write = S_IFDIR | 0770;
    const std::optional<uid_t> none;  // no user; as the session's, not found through logind
    const std::string other_folder = "its folder belongs to another user than the socket";
    const std::string written = "its folder can be written to by others";
    struct Case {
        const char* what;
        file_facts folder, socket;
        std::optional<uid_t> session_user;
        std::optional<uid_t> user;
        std::string refusal;
    };
    const Case cases[] = {
        {"a user's runtime folder", {1000, dir}, {1000, sock}, none, 1000, ""},
        {"root's own session", {0, dir}, {0, sock}, none, 0, ""},
        {"a user's socket in a folder of root's", {0, open_dir}, {1000, sock}, none, 1000, ""},
        {"a user's socket in sticky /tmp", {0, sticky}, {1000, sock}, none, 1000, ""},
        {"root's socket in sticky /tmp", {0, sticky}, {0, sock}, none, 0, ""},
        // A hard link to root's socket, or another user's, put in a user's folder.
        {"root's socket in a user's folder", {1000, dir}, {0, sock}, none, none, other_folder},
        {"another's socket, a user's folder", {1000, dir}, {1001, sock}, none, none, other_folder},
        {"root's socket in a folder all write to", {0, all_write}, {0, sock}, none, none, written},
        {"root's socket, group-writable", {0, group_write}, {0, sock}, none, none, written},
        {"a symbolic link", {1000, dir}, {1000, S_IFLNK | 0777}, none, none, "not a socket"},
        {"a regular file", {0, dir}, {0, S_IFREG | 0644}, none, none, "not a socket"},
        // Found through logind for the session of user 1000: only their own socket.
        {"the session user's socket", {1000, dir}, {1000, sock}, 1000, 1000, ""},
        {"another user's socket for the session",
         {1001, dir},
         {1001, sock},
         1000,
         none,
         "it belongs to user 1001, not to the session's user 1000"},
        {"root's socket for a user's session",
         {0, dir},
         {0, sock},
         1000,
         none,
         "it belongs to user 0, not to the session's user 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const socket_user who = sound_server_user(c.folder, c.socket, c.session_user);
        EXPECT_EQ(who.uid, c.user);
        EXPECT_EQ(who.refusal, c.refusal);
    }
}

TEST(SoundHelperServer, OnlyRootsLinksInRootsFoldersAreFollowed) {
    const mode_t link = S_IFLNK | 0777, open_dir = S_IFDIR | 0755, own_dir = S_IFDIR | 0700;
    const mode_t sticky = S_IFDIR | S_ISVTX | 0777;
    const std::string written = "lies in a folder that others can write to";
    struct Case {
        const char* what;
        file_facts folder, link;
        std::string refusal;
    };
    const Case cases[] = {
        {"/var/run -> /run", {0, open_dir}, {0, link}, ""},
        {"root's link in a folder only root may enter", {0, own_dir}, {0, link}, ""},
        // A user's runtime folder, with pulse linked to another user's folder.
        {"a user's link in their folder", {1000, own_dir}, {1000, link}, "belongs to user 1000"},
        {"a user's link in a folder of root's",
         {0, open_dir},
         {1000, link},
         "belongs to user 1000"},
        {"a user's link in sticky /tmp", {0, sticky}, {1000, link}, "belongs to user 1000"},
        // The folder's owner, or anyone who may write to it, can swap root's link for theirs.
        {"root's link in a user's folder",
         {1000, open_dir},
         {0, link},
         "lies in a folder of user 1000's"},
        {"root's link in sticky /tmp", {0, sticky}, {0, link}, written},
        {"root's link in a group-writable folder", {0, S_IFDIR | 0775}, {0, link}, written},
        {"root's link in a folder all may write to", {0, S_IFDIR | 0757}, {0, link}, written},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(link_refusal(c.folder, c.link), c.refusal);
    }
}

// The same file, the one a walk ended at and the one expected.
bool same_file(int fd, const std::string& expected) {
    struct stat got {};
    struct stat want {};
    return ::fstat(fd, &got) == 0 && ::stat(expected.c_str(), &want) == 0 &&
           got.st_dev == want.st_dev && got.st_ino == want.st_ino;
}

// A runtime folder whose pulse is a link to another folder. Run as root, the test gives the link
// to nobody; run as a user, it is the user's: either way not root's.
TEST(SoundHelperWalk, AUsersLinkIsFollowedOnlyByTheirOwnHelper) {
    TempDir dir;
    fs::create_directory(dir.file("theirs"));
    dir.write("theirs/native", "");  // the walk only finds it; what it is is decided after
    fs::create_directory_symlink(dir.file("theirs"), dir.file("pulse"));
    uid_t owner = ::getuid();
    if (owner == 0) {
        owner = 65534;
        ASSERT_EQ(::lchown(dir.file("pulse").c_str(), owner, owner), 0);
    }
    const std::string path = dir.file("pulse/native");

    const socket_place refused = walk_to_socket(path, true);
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.socket, -1);
    EXPECT_EQ(refused.failure,
              "the link " + dir.file("pulse") + " belongs to user " + std::to_string(owner));

    const socket_place followed = walk_to_socket(path, false);
    ASSERT_GE(followed.socket, 0) << followed.failure;
    EXPECT_TRUE(same_file(followed.socket, dir.file("theirs/native")));
    ::close(followed.socket);
}

TEST(SoundHelperWalk, RootsLinkInAFolderOfRootsIsFollowed) {
    // /proc/self is root's link, to a relative name, in /proc, which nobody else may write to.
    const socket_place place = walk_to_socket("/proc/self/status", true);
    ASSERT_GE(place.socket, 0) << place.failure;
    EXPECT_FALSE(place.refused);
    EXPECT_TRUE(S_ISREG(place.socket_facts.mode));
    EXPECT_TRUE(same_file(place.socket, "/proc/" + std::to_string(::getpid()) + "/status"));
    ::close(place.socket);
}

TEST(SoundHelperWalk, APathThatLeadsNowhereSaysWhy) {
    TempDir dir;
    dir.write("plain", "");
    fs::create_symlink("loop", dir.file("loop"));
    struct Case {
        std::string path;
        std::string failure;
    };
    const Case cases[] = {
        {dir.file("none/native"), dir.file("none/native") + ": No such file or directory"},
        {dir.file("plain/native"), dir.file("plain/native") + ": Not a directory"},
        {dir.file("loop/native"), dir.file("loop/native") + ": Too many levels of symbolic links"},
        {"relative/native", "relative/native: Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const socket_place place = walk_to_socket(c.path, false);
        EXPECT_EQ(place.socket, -1);
        EXPECT_FALSE(place.refused);
        EXPECT_EQ(place.failure, c.failure);
    }
}

// A listening local socket, as a sound server's, whose connections wait to be taken.
class Listener {
  public:
    explicit Listener(const std::string& path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        const auto* any = reinterpret_cast<const sockaddr*>(&address);
        listening_ = fd_ >= 0 && ::bind(fd_, any, sizeof address) == 0 && ::listen(fd_, 4) == 0;
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool listening() const { return listening_; }
    // Whether a connection came; takes it.
    bool took_connection() {
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return false;
        ::close(connection);
        return true;
    }

  private:
    int fd_;
    bool listening_ = false;
};

bool connects(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Whoever may write to the socket's folder, or to one on its way, swaps what is there for
// another sound server's after the walk looked at it: the helper connects to the socket looked
// at all the same, or to nothing.
TEST(SoundHelperWalk, WhatIsSwappedAfterTheWalkIsNotConnectedTo) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> swap;
    };
    const Case cases[] = {
        {"a link put at the socket's name",
         [](const TempDir& dir) {
             fs::rename(dir.file("pulse/native"), dir.file("pulse/native.old"));
             fs::create_symlink(dir.file("other/native"), dir.file("pulse/native"));
         }},
        {"the socket removed and a link put at its name",
         [](const TempDir& dir) {
             fs::remove(dir.file("pulse/native"));
             fs::create_symlink(dir.file("other/native"), dir.file("pulse/native"));
         }},
        {"another socket moved to its name",
         [](const TempDir& dir) {
             fs::rename(dir.file("other/native"), dir.file("pulse/native"));
         }},
        {"its folder moved away and a link put at the folder's name",
         [](const TempDir& dir) {
             fs::rename(dir.file("pulse"), dir.file("pulse.old"));
             fs::create_directory_symlink(dir.file("other"), dir.file("pulse"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directory(dir.file("pulse"));
        fs::create_directory(dir.file("other"));
        Listener walked(dir.file("pulse/native"));
        Listener other(dir.file("other/native"));
        ASSERT_TRUE(walked.listening() && other.listening());
        const socket_place place = walk_to_socket(dir.file("pulse/native"), true);
        ASSERT_GE(place.socket, 0) << place.failure;
        EXPECT_TRUE(S_ISSOCK(place.socket_facts.mode));

        c.swap(dir);
        EXPECT_TRUE(connects(connect_path(place)));
        EXPECT_TRUE(walked.took_connection()) << "the socket looked at was not connected to";
        EXPECT_FALSE(other.took_connection()) << "connected to what was swapped in";
        ::close(place.socket);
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
