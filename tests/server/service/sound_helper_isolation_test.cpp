// The sound helper as the user whose sound server it plays through could turn it: held by a
// debugger so that it can never be reaped, run as that user, pointed at a configuration of
// theirs, and sent along a link to another user's sound server. The server program, the real
// helper and a private sound server: each test against each of PulseAudio and PipeWire that is
// installed here (or those named in PLADORN_SOUND_DAEMONS), its name ending in the daemon's. The
// tests that run a sound server as another user need root (CI runs them); elsewhere they are
// skipped. They use the system's own users nobody and daemon, and make none.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/protocol.h"
#include "platform/testing/children.h"
#include "platform/testing/daemon_group.h"
#include "platform/testing/eventually.h"
#include "platform/testing/pulse_daemon.h"
#include "platform/testing/sound_analysis.h"
#include "platform/testing/sound_daemon.h"
#include "protocol_client.h"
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

constexpr uid_t kNobody = 65534;
// Debian's user daemon, who owns no sound server.
constexpr uid_t kDaemonUser = 1;
constexpr const char* kNeedsRoot = "running a sound server as another user needs root";
// The line of /proc/<pid>/status of a process of nobody's: real, effective, saved and file uid.
const std::string kNobodyUids = "Uid:\t65534\t65534\t65534\t65534";

// The fields of /proc/<pid>/stat after the name, from the state on (field 3 is index 0).
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string stat = platform::read_text_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// The line of /proc/<pid>/status that starts with `key`, e.g. "Uid:".
std::string status_line(pid_t pid, const std::string& key) {
    std::istringstream status(platform::read_text_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) return line;
    }
    return "";
}

// What each descriptor of a process leads to ("socket:[123]", "/dev/null", ...).
std::map<int, std::string> descriptors(pid_t pid) {
    std::map<int, std::string> fds;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error) fds[std::stoi(entry.path().filename().string())] = target.string();
    }
    return fds;
}

// What is wrong with the start of a Siren played at `sent`, as `recorder` heard it: empty when
// its first two notes sound at 500 and 2000 Hz.
std::string siren_faults(const SoundRecorder& recorder, Clock::time_point sent) {
    if (!recorder.wait_until(sent + 1500ms)) return "the recorder stopped";
    const Recording r = recorder.recording();
    const std::size_t first = r.first_sound(r.index_at(sent));
    const std::vector<platform::SoundSegment> notes = platform::sound_segments(
        std::vector<std::int16_t>(r.samples.begin() + first, r.samples.end()), Recording::rate);
    if (notes.empty()) return "nothing heard";
    if (notes.size() >= 3 && std::abs(notes[0].frequency_hz - 500) <= 10 &&
        std::abs(notes[1].frequency_hz - 2000) <= 40) {
        return "";
    }
    std::ostringstream heard;
    heard << "heard";
    for (const platform::SoundSegment& n : notes)
        heard << " " << n.frequency_hz << " Hz for " << n.count * 1000 / Recording::rate << " ms,";
    return heard.str();
}

class SoundHelperIsolation : public ::testing::TestWithParam<SoundDaemonKind> {
  protected:
    // A private sound server of the test's kind, run as `user` when one is given.
    std::unique_ptr<SoundDaemon> start_daemon(std::optional<uid_t> user = std::nullopt) {
        platform::SoundDaemonOptions options;
        options.user = user;
        return platform::start_sound_daemon(GetParam(), options);
    }

    // Starts the server with the sound helper, `env` added, and no PC speaker.
    void start_server(std::map<std::string, std::string> env) {
        const fs::path helper = fs::path(server_program_path()).parent_path() / "pladorn-sound";
        installation_.write_registry("[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"" +
                                     installation_.dir() + "\"\n\"SoundCommand\"=\"" +
                                     helper.string() + "\"\n");
        installation_.write_default_login("admin", "secret");
        const std::string no_speaker = installation_.dir() + "/no-input-devices";
        fs::create_directories(no_speaker);
        env.emplace("PLADORN_INPUT_DIR", no_speaker);
        server_ = std::make_unique<server_child>(installation_, free_port(), env);
        ASSERT_TRUE(server_->wait_ready()) << server_->err();
    }

    // Sends "play" on a connection of its own; returns how long the answer took.
    Clock::duration play(const std::string& melody) {
        protocol_client client(server_->port());
        const Clock::time_point sent = Clock::now();
        EXPECT_EQ(client.call("play", melody), 0);
        return Clock::now() - sent;
    }

    std::vector<pid_t> helpers() const { return platform::child_processes(server_->pid()); }

    // Waits for a helper other than those in `known` that runs the helper program; -1 if none.
    pid_t new_helper(const std::vector<pid_t>& known = {}) {
        pid_t found = -1;
        eventually(
            [&] {
                for (const pid_t pid : helpers()) {
                    const bool old = std::find(known.begin(), known.end(), pid) != known.end();
                    std::error_code error;
                    const fs::path exe =
                        fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
                    if (!old && !error && exe.filename() == "pladorn-sound") found = pid;
                }
                return found > 0;
            },
            5s);
        return found;
    }

    // How many lines of the log hold `text`.
    std::size_t log_lines_with(const std::string& text) const {
        std::istringstream log(installation_.read_log());
        std::size_t count = 0;
        for (std::string line; std::getline(log, line);) count += line.find(text) != line.npos;
        return count;
    }

    temp_installation installation_;
    std::unique_ptr<server_child> server_;
};

INSTANTIATE_TEST_SUITE_P(Each, SoundHelperIsolation,
                         ::testing::ValuesIn(platform::sound_daemons_to_test()),
                         [](const auto& info) { return platform::to_string(info.param); });

// A helper that can never be reaped holds up no melody, no request, no game's end and no stop;
// at most two such are let be, and one is collected once it goes.
TEST_P(SoundHelperIsolation, AHelperHeldByATracerHoldsUpNothing) {
    const std::unique_ptr<SoundDaemon> daemon = start_daemon();
    start_server({{"PULSE_SERVER", daemon->server()}, {"HOME", daemon->home()}});
    // Orphans of the server come to the test, which reaps them at the end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    play("Alarm2");
    const pid_t first = new_helper();
    ASSERT_GT(first, 0);
    platform::NeverWaitingTracer hold_first(first);
    ASSERT_EQ(hold_first.error(), 0) << "ptrace refused";

    // The next melody ends the held helper, which cannot be reaped now.
    EXPECT_LT(play("Alarm2"), 1s);
    protocol_client other(server_->port());
    const Clock::time_point asked = Clock::now();
    EXPECT_EQ(other.call("get property", std::string("sounds"), std::string()), 0);
    EXPECT_EQ(other.read<std::string>(), "<None>,Alarm,Alarm2,Siren,Phone");
    EXPECT_LT(Clock::now() - asked, 1s);
    const pid_t second = new_helper({first});
    ASSERT_GT(second, 0);
    // Killed, it is a zombie that nobody reaps once it has run its exit, which on a busy machine
    // may take a moment.
    EXPECT_TRUE(eventually(
        [&] {
            const std::vector<std::string> fields = stat_fields(first);
            return !fields.empty() && fields[0] == "Z";
        },
        3s));

    // The cycle still ends a forbidden game.
    ASSERT_TRUE(other.login("admin", "secret"));
    fs::create_directories(installation_.dir() + "/games");
    game_process game(installation_.dir() + "/games/game-beside-a-held-sound-helper");
    rule blocked("Game rule", period_kind::day);
    blocked.intervals.clear();
    ASSERT_EQ(other.call("add rule", blocked), 0);
    program p;
    p.name = "Game";
    p.paths = {game.path()};
    p.rule_id = other.read<std::int32_t>();
    ASSERT_EQ(other.call("add prog", p), 0);
    other.read<std::int32_t>();
    EXPECT_TRUE(eventually([&] { return game.ended_by() != 0; }, 3s)) << "the game plays on";
    EXPECT_TRUE(eventually([&] { return log_lines_with("did not go within") == 1; }, 3s))
        << installation_.read_log();
    EXPECT_NE(log_lines_with("The sound helper " + std::to_string(first) + " did not go"), 0u);

    // Two held: no third helper starts, the melody keeps its time without one, and the log
    // says so once.
    platform::NeverWaitingTracer hold_second(second);
    ASSERT_EQ(hold_second.error(), 0);
    EXPECT_LT(play("Siren"), 1s);
    EXPECT_LT(play("Phone"), 1s);
    const std::string full = "Two sound helpers that were ended have not gone";
    EXPECT_TRUE(eventually([&] { return log_lines_with(full) == 1; }, 2s))
        << installation_.read_log();
    EXPECT_EQ(helpers().size(), 2u);
    EXPECT_EQ(log_lines_with("did not go within"), 1u);

    // Let go, the first is collected, and melodies have their helper again.
    hold_first.release();
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(first)); }, 1s))
        << "the helper that went was not reaped";
    EXPECT_LT(play("Siren"), 1s);
    EXPECT_GT(new_helper({first, second}), 0);

    // The server stops in its usual time with the second still held.
    const Clock::time_point stopping = Clock::now();
    EXPECT_EQ(server_->stop(), 0) << server_->err();
    EXPECT_LT(Clock::now() - stopping, 2s);
    EXPECT_EQ(log_lines_with(full), 1u);
    hold_second.release();
    EXPECT_EQ(::waitpid(second, nullptr, 0), second);  // handed to the test as its subreaper
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// As root, the helper plays as the owner of the socket PULSE_SERVER names, sealed from them.
TEST_P(SoundHelperIsolation, TheHelperPlaysAsTheSoundServersUserInASessionOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    const std::unique_ptr<SoundDaemon> daemon = start_daemon(kNobody);
    ASSERT_EQ(status_line(daemon->pid(), "Uid:"), kNobodyUids)
        << "the sound server is not nobody's";
    SoundRecorder recorder(*daemon);
    start_server({{"PULSE_SERVER", daemon->server()}, {"HOME", daemon->home()}});
    const Clock::time_point sent = Clock::now();
    play("Siren");
    const pid_t helper = new_helper();
    ASSERT_GT(helper, 0);
    // Heard: the daemon took the helper, which sent it no cookie (PulseAudio by its socket
    // credentials; PipeWire asks none for one).
    ASSERT_TRUE(eventually([&] { return recorder.first_sound_after(sent).has_value(); }, 5s))
        << installation_.read_log();

    EXPECT_EQ(status_line(helper, "Uid:"), kNobodyUids);
    EXPECT_EQ(status_line(helper, "Gid:"), "Gid:\t65534\t65534\t65534\t65534");
    const std::vector<std::string> stat = stat_fields(helper);
    EXPECT_EQ(stat.at(2), std::to_string(helper)) << "not a process group of its own";
    EXPECT_EQ(stat.at(4), "0") << "a controlling terminal";
    EXPECT_EQ(stat.at(16), "0") << "nice";
    EXPECT_EQ(::sched_getscheduler(helper), SCHED_OTHER);

    // Its standard error is /dev/null, and none of the server's descriptors reaches it.
    const std::map<int, std::string> own = descriptors(helper);
    EXPECT_EQ(own.at(2), "/dev/null");
    std::set<std::string> servers;
    for (const auto& [fd, target] : descriptors(server_->pid())) servers.insert(target);
    for (const auto& [fd, target] : own) {
        if (target == "/dev/null" || target.rfind("anon_inode:", 0) == 0) continue;
        EXPECT_EQ(servers.count(target), 0u) << "fd " << fd << ": " << target;
    }

    // The Siren's first notes, 500 and 2000 Hz. A private sound server on a machine with more
    // work than cores now and then drops part of a note from any client's stream, which splits
    // the note in two: a melody heard with a fault is played again, up to three times in all.
    std::string faults = siren_faults(recorder, sent);
    for (int attempt = 2; attempt <= 3 && !faults.empty(); ++attempt) {
        std::cerr << "play " << attempt - 1 << ": " << faults << "\n";
        const Clock::time_point again = Clock::now();
        play("Siren");
        faults = siren_faults(recorder, again);
    }
    EXPECT_EQ(faults, "");
    EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// With the user's sound server gone, the helper, as that user, starts nothing: not the daemon
// their own client.conf names, and it reads no configuration of theirs.
TEST_P(SoundHelperIsolation, AGoneSoundServerIsNeverStartedFromTheUsersConfiguration) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    const std::unique_ptr<SoundDaemon> daemon = start_daemon(kNobody);
    daemon->kill_now();  // its socket stays behind, and takes no connection
    const std::string config = daemon->home() + "/.config/pulse";
    const std::string started = daemon->home() + "/daemon-started";
    const std::string program = daemon->home() + "/their-daemon";
    fs::create_directories(config);
    {
        std::ofstream(program) << "#!/bin/sh\ntouch '" << started << "'\n";
        std::ofstream(config + "/client.conf")
            << "autospawn = yes\ndaemon-binary = " << program << "\n";
    }
    ::chmod(program.c_str(), 0755);
    for (const std::string& path : {daemon->home() + "/.config", config}) {
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }

    // As the server would find them started from that user's shell with su, without "-".
    start_server({{"XDG_RUNTIME_DIR", daemon->runtime_dir()},
                  {"HOME", daemon->home()},
                  {"XDG_CONFIG_HOME", daemon->home() + "/.config"}});
    play("Phone");
    const std::string refused =
        "Warning melodies cannot sound: no sound server: Connection refused; no PC speaker.";
    EXPECT_TRUE(eventually([&] { return log_lines_with(refused) == 1; }, 5s))
        << installation_.read_log();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(started)) << "the user's daemon program ran";
    EXPECT_TRUE(helpers().empty());
    EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// As root, a user who links pulse in their runtime folder to another user's pulse folder (which
// they cannot even list) gets nothing played there: the link is refused and named.
TEST_P(SoundHelperIsolation, ALinkToAnotherUsersSoundServerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    const std::unique_ptr<SoundDaemon> daemon = start_daemon(kNobody);
    SoundRecorder recorder(*daemon);
    const std::string runtime = installation_.dir() + "/run-of-daemon";
    const std::string link = runtime + "/pulse";
    fs::create_directory(runtime);
    fs::create_directory_symlink(daemon->runtime_dir() + "/pulse", link);
    ASSERT_EQ(::lchown(link.c_str(), kDaemonUser, kDaemonUser), 0);
    ASSERT_EQ(::chown(runtime.c_str(), kDaemonUser, kDaemonUser), 0);

    start_server({{"XDG_RUNTIME_DIR", runtime}});
    const Clock::time_point sent = Clock::now();
    play("Siren");
    const std::string refused = "Warning melodies cannot sound: refused: the sound server " + link +
                                "/native: the link " + link + " belongs to user " +
                                std::to_string(kDaemonUser) + "; no PC speaker.";
    EXPECT_TRUE(eventually([&] { return log_lines_with(refused) == 1; }, 5s))
        << installation_.read_log();
    ASSERT_TRUE(recorder.wait_until(sent + 1500ms));
    const Recording r = recorder.recording();
    EXPECT_EQ(r.first_sound(r.index_at(sent)), r.samples.size())
        << "the melody sounded in the other user's sound server";
    EXPECT_EQ(server_->stop(), 0) << server_->err();
}

}  // namespace
