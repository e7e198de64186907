// pladorn-sound: plays one warning melody through the session's sound server (PulseAudio, or
// PipeWire's PulseAudio service). The server starts it once per melody, with its standard input
// and output connected (platform/sound_command.h has what the two sides say).
//
// Which sound server: when PULSE_SERVER or XDG_RUNTIME_DIR is set (the server runs inside a
// session, or a test names a daemon of its own) the library finds it as it is. Otherwise, run
// as root (the service), the helper finds the active graphical session through logind, becomes
// that session's user for good before it touches any file of the user's, and connects with the
// user's runtime folder, as the user's own programs do.
#include <grp.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound_helper/session.h"
#include "platform/sound_helper/tone.h"

namespace {

using namespace sound_helper;

// The stream's buffer: how long the helper or the sound server may go without the processor,
// on a busy machine, before the sound runs dry. The melody is all here at its start, so the
// buffer is always full; its length adds nothing to the time before the first note sounds, and
// a stop ends the helper, buffer and all, at once.
constexpr unsigned kBufferMs = 200;
// Samples per write: a long note is synthesised and written a block at a time.
constexpr std::size_t kBlock = sample_rate / 100;
// The longest note taken; a longer one is cut to this.
constexpr unsigned kMaxNoteMs = 60000;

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

std::vector<login_session> logind_sessions() {
    std::vector<login_session> sessions;
    char** ids = nullptr;
    const int count = sd_get_sessions(&ids);
    for (int i = 0; i < count; ++i) {
        login_session s;
        s.id = ids[i];
        s.active = sd_session_is_active(ids[i]) > 0;
        char* type = nullptr;
        if (sd_session_get_type(ids[i], &type) >= 0 && type != nullptr) s.type = type;
        std::free(type);
        if (sd_session_get_uid(ids[i], &s.uid) >= 0) sessions.push_back(s);
        std::free(ids[i]);
    }
    std::free(ids);
    return sessions;
}

std::string system_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Becomes `uid` for good, with its groups, and takes its home and runtime folder. Empty when
// done, else why not.
std::string become_user(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return "no user " + std::to_string(uid);
    if (uid != 0) {
        if (::initgroups(entry.pw_name, entry.pw_gid) != 0) return system_error("initgroups");
        if (::setgid(entry.pw_gid) != 0) return system_error("setgid");
        if (::setuid(uid) != 0) return system_error("setuid");
        if (::setuid(0) == 0 || ::seteuid(0) == 0) return "root could be regained";
    }
    const std::string runtime = "/run/user/" + std::to_string(uid);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("HOME", entry.pw_dir, 1);
    ::setenv("USER", entry.pw_name, 1);
    ::setenv("LOGNAME", entry.pw_name, 1);
    return {};
}

pa_simple* connect() {
    const pa_sample_spec format{PA_SAMPLE_S16LE, sample_rate, 1};
    const std::uint32_t buffer_bytes = kBufferMs * sample_rate / 1000 * sizeof(std::int16_t);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = buffer_bytes;
    attr.prebuf = buffer_bytes;
    attr.minreq = static_cast<std::uint32_t>(-1);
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
    // The server is our parent, and the parent-death signal was armed before we started;
    // changing the user clears it, so it is armed again below.
    const pid_t parent = ::getppid();
    if (std::getenv("PULSE_SERVER") == nullptr && std::getenv("XDG_RUNTIME_DIR") == nullptr &&
        ::geteuid() == 0) {
        const std::optional<uid_t> user = graphical_session_user(logind_sessions());
        if (!user) fail("no active graphical session");
        const std::string refused = become_user(*user);
        if (!refused.empty()) fail("cannot run as the session's user: " + refused);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 1;
    }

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
