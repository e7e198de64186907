// pladorn-sound: plays one warning melody through the session's sound server (PulseAudio, or
// PipeWire's PulseAudio service). The server starts it once per melody, with its standard input
// and output connected (platform/sound_command.h has what the two sides say), in a session of
// its own, with standard error to /dev/null and at normal priority.
//
// Which sound server: the socket PULSE_SERVER names, else the one in XDG_RUNTIME_DIR (the
// server runs inside a session, or a test names a daemon of its own), else, run as root (the
// service), the one of the session at the computer's seat, found through logind. Whom it plays
// as is decided by the socket, never by the environment: run as root, the helper becomes the
// socket's owner for good (all of its user ids and groups) before it connects, and stays root
// only for a socket of root's own in a folder of root's. On the way to the socket it follows no
// link that a user could have placed, and a socket found for a logind session must be that
// session's user's. It never connects as root to a network address. The user whose sound
// server it is may be the very person whose games the server limits, so the helper reads none
// of their files, writes no file at all and starts nothing of theirs (see seal_library below).
#include <fcntl.h>
#include <grp.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound_helper/server_socket.h"
#include "platform/sound_helper/session.h"
#include "platform/sound_helper/socket_walk.h"
#include "platform/sound_helper/tone.h"

namespace {

using namespace sound_helper;

// The stream's buffer: how long the helper may go without the processor before the sound runs
// dry. The helper runs at normal priority, beside whatever keeps the machine busy (a game that
// takes every core), where it waited for the processor up to a second at a time, and 200 ms cut
// gaps into the notes. The melody is all here at its start, so the buffer is filled at once; its
// length adds little to the time before the first note sounds.
constexpr unsigned kBufferMs = 1000;
// How much room the sound server waits for before it asks for more. The sound server gives its
// device half of what the buffer holds beyond two of these, 100 ms here; the rest waits in the
// stream, from which a stop takes it back at once. A device that cannot take back what it was
// given (a null sink, some cards) plays those 100 ms after a stop.
constexpr unsigned kRequestMs = 400;
// Samples per write: a long note is synthesised and written a block at a time.
constexpr std::size_t kBlock = sample_rate / 100;
// The longest note taken; a longer one is cut to this.
constexpr unsigned kMaxNoteMs = 60000;

// The sound library's whole client configuration. No autospawn: a sound server that cannot be
// reached is never started, least of all the program a user's own configuration names. No
// shared memory: nothing of the sound server's is mapped into the helper.
constexpr const char* kClientConfig =
    "autospawn = no\n"
    "auto-connect-localhost = no\n"
    "auto-connect-display = no\n"
    "enable-shm = no\n"
    "enable-memfd = no\n";
// The length of the cookie the library reads (its native protocol's cookie).
constexpr std::size_t kCookieBytes = 256;

// Says why the helper cannot go on, on the line the server reads, and ends it.
[[noreturn]] void fail(const std::string& why) {
    std::printf("%s\n", why.c_str());
    std::fflush(stdout);
    std::exit(1);
}

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

std::vector<login_session> logind_sessions() {
    std::vector<login_session> sessions;
    char** ids = nullptr;
    const int count = sd_get_sessions(&ids);
    for (int i = 0; i < count; ++i) {
        login_session s;
        s.id = ids[i];
        s.active = sd_session_is_active(ids[i]) > 0;
        char* text = nullptr;
        if (sd_session_get_type(ids[i], &text) >= 0 && text != nullptr) s.type = text;
        std::free(text);
        text = nullptr;
        if (sd_session_get_seat(ids[i], &text) >= 0 && text != nullptr) s.seat = text;
        std::free(text);
        if (sd_session_get_uid(ids[i], &s.uid) >= 0) sessions.push_back(s);
        std::free(ids[i]);
    }
    std::free(ids);
    return sessions;
}

// Becomes `uid` for good: real, effective, saved and file-system ids, with its groups. Empty
// when done, else why not.
std::string become_user(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return "no user " + std::to_string(uid);
    if (::initgroups(entry.pw_name, entry.pw_gid) != 0) return system_error("initgroups");
    if (::setgid(entry.pw_gid) != 0) return system_error("setgid");
    if (::setuid(uid) != 0) return system_error("setuid");
    if (::setuid(0) == 0 || ::seteuid(0) == 0) return "root could be regained";
    // Nothing of the user's may look into this process or give it more rights again.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) return system_error("PR_SET_DUMPABLE");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return system_error("PR_SET_NO_NEW_PRIVS");
    return {};
}

// The socket of the sound server to play through, before anything is decided by its owner;
// nothing when a helper that is not root was given another address, which it takes as it is.
// Found through logind, it is the session user's, and `session_user` says who that is.
struct server_socket {
    std::optional<std::string> path;
    std::optional<uid_t> session_user;
};

server_socket sound_server_socket() {
    const bool root = ::geteuid() == 0;
    const char* named = std::getenv("PULSE_SERVER");
    if (named != nullptr && *named != '\0') {
        const std::optional<std::string> path = unix_socket_path(named);
        if (!path && root)
            fail(std::string("refused: PULSE_SERVER names no local socket: ") + named);
        return {path, std::nullopt};
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        if (runtime[0] != '/') fail(std::string("refused: XDG_RUNTIME_DIR is not absolute"));
        return {std::string(runtime) + "/pulse/native", std::nullopt};
    }
    if (!root) return {"/run/user/" + std::to_string(::getuid()) + "/pulse/native", std::nullopt};
    const std::optional<uid_t> user = graphical_session_user(logind_sessions());
    if (!user) fail("no active graphical session");
    return {"/run/user/" + std::to_string(*user) + "/pulse/native", user};
}

// An unnamed file in memory holding `contents`, sealed so that nothing can change it: the
// library opens its cookie for writing, in case it has to make one.
int sealed_file(const char* name, const std::string& contents) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) fail("cannot prepare the sound library: " + system_error("memfd_create"));
    if (::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()) ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        fail("cannot prepare the sound library: " + system_error(name));
    }
    return fd;
}

// The sound library's view of the world: a configuration of ours, a cookie of ours, the one
// server address given, and a home that nothing can be made in. It then reads no file of the
// user's and writes no file anywhere: not their client.conf or client.conf.d (PULSE_CLIENTCONFIG
// names ours, which is all it reads, besides looking for a folder "<ours>.d" that cannot exist),
// not their cookie (our configuration names ours, 256 zero bytes in a sealed unnamed file, which
// it reads and is content with; a cookie it could not read whole would send it to make one under
// HOME, as it made /nonexistent/.config/pulse/cookie as root when HOME was /nonexistent), and
// nothing the environment the server was started with names (PULSE_COOKIE, XDG_CONFIG_HOME and
// the rest are gone). HOME is /dev/null, under which no folder can be made, by root either.
//
// Checked by hand on Debian 12, each sound server run as an ordinary user with its default
// authentication, the helper started as root and becoming that user: PulseAudio 16.1 (native
// protocol without anonymous clients) took it by its socket credentials, the cookie being
// wrong, and played its melody; PipeWire 0.3.65's pipewire-pulse listed it as a client of that
// uid and took its stream. strace -f of the whole helper playing a melody, as root into a
// PulseAudio of root's (its socket in a folder of root's), as root into one of nobody's (as
// nobody) and as an ordinary user into their own: it opened the socket's folders one at a time
// from "/" (O_PATH, O_NOFOLLOW), files under /usr (the C library's locale) and /etc (machine-id;
// passwd, group and nsswitch.conf, for a user's name and groups), and our two unnamed files.
// The only calls that could have made or changed a file were the library's own, on our cookie: a
// mkdir of its folder /proc/self/fd (EEXIST) and an open of the cookie for reading and writing
// (with O_CREAT), of which it read 256 bytes and wrote none. Nothing was created, written,
// renamed, linked or removed, and no owner or mode was changed.
void seal_library(const std::string& server) {
    const int cookie = sealed_file("pladorn-sound-cookie", std::string(kCookieBytes, '\0'));
    const std::string config_text =
        std::string(kClientConfig) + "cookie-file = /proc/self/fd/" + std::to_string(cookie) + "\n";
    const int config = sealed_file("pladorn-sound-client.conf", config_text);
    ::clearenv();
    ::setenv("PULSE_CLIENTCONFIG", ("/proc/self/fd/" + std::to_string(config)).c_str(), 1);
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    ::setenv("HOME", "/dev/null", 1);
}

// Finds the sound server's socket and becomes whom it decides; returns the address to connect
// to. The path is walked from "/" a component at a time, as root following only root's links in
// root's folders, and the socket it ends at looked at and held open: the connection goes to that
// very socket through its descriptor, which stays open for the helper's life, so a swap of a
// folder or link on the way, or of what is at the socket's name, after the look gains nothing.
std::string choose_server(pid_t parent) {
    const server_socket socket = sound_server_socket();
    if (!socket.path) return std::getenv("PULSE_SERVER");
    const std::string& path = *socket.path;
    const bool root = ::geteuid() == 0;
    const socket_place place = walk_to_socket(path, root);
    if (place.refused) fail("refused: the sound server " + path + ": " + place.failure);
    if (place.socket < 0) fail("no sound server: " + place.failure);
    if (root) {
        const socket_user who =
            sound_server_user(place.folder_facts, place.socket_facts, socket.session_user);
        if (!who.uid) fail("refused: the sound server " + path + ": " + who.refusal);
        if (*who.uid != 0) {
            const std::string refused = become_user(*who.uid);
            if (!refused.empty()) fail("cannot run as the sound server's user: " + refused);
            // Changing the user cleared the parent-death signal; the server is still our parent.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) std::exit(1);
        }
    }
    return "unix:" + connect_path(place);
}

pa_simple* connect() {
    const pa_sample_spec format{PA_SAMPLE_S16LE, sample_rate, 1};
    const auto bytes = [](unsigned ms) {
        return static_cast<std::uint32_t>(ms * sample_rate / 1000 * sizeof(std::int16_t));
    };
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytes(kBufferMs);
    attr.prebuf = bytes(kBufferMs);
    attr.minreq = bytes(kRequestMs);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "Pladorn", PA_STREAM_PLAYBACK, nullptr,
                                      "Warning melody", &format, nullptr, &attr, &error);
    if (stream == nullptr) fail(std::string("no sound server: ") + pa_strerror(error));
    return stream;
}

void play(pa_simple* stream, std::uint32_t frequency_hz, std::uint32_t length_ms) {
    note_samples note(frequency_hz, length_ms);
    std::int16_t block[kBlock];
    std::size_t count;
    while ((count = note.next(block, kBlock)) > 0) {
        int error = 0;
        if (pa_simple_write(stream, block, count * sizeof block[0], &error) < 0) {
            pa_simple_free(stream);
            fail(std::string("sound server lost: ") + pa_strerror(error));
        }
    }
}

}  // namespace

int main() {
    // The server is our parent, and the parent-death signal was armed before we started.
    const pid_t parent = ::getppid();
    seal_library(choose_server(parent));
    pa_simple* stream = connect();
    say("ready");

    char line[128];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        unsigned frequency_hz = 0, length_ms = 0;
        if (std::sscanf(line, "%u %u", &frequency_hz, &length_ms) != 2) {
            pa_simple_free(stream);
            fail("not a note: " + std::string(line, std::strcspn(line, "\n")));
        }
        play(stream, frequency_hz, std::min(length_ms, kMaxNoteMs));
        say("ok");
    }
    int error = 0;
    pa_simple_drain(stream, &error);
    pa_simple_free(stream);
    return 0;
}
