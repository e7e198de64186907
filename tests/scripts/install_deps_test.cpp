// scripts/install-deps on machines described to a stand-in for apt (tests/scripts/fake_apt):
// what it installs for building and running and what for the tests, that no install can remove
// or downgrade a package, that it takes and names the upgrades an install needs, what it says of
// a package that would remove or downgrade another or change one on hold, that it adds no sound
// server beside the one a machine has, that apt asks no question, and apt's own messages when apt
// fails. Nothing is installed or removed on the machine that runs the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;

struct Machine {
    const char* what;
    std::vector<std::string> args;     // to install-deps
    std::vector<std::string> missing;  // packages not installed
    std::string removes;               // "PACKAGE REMOVED..." lines
    std::string conflicts;             // "PACKAGE CONFLICTS-VALUE" lines
    std::vector<std::string> unknown;  // packages apt does not know
    std::string install_fails;         // what a failing install prints ("" when it works)
    // What should happen.
    int code;
    std::vector<std::string> says;         // lines of the output
    std::string installs;                  // the one real install's packages ("" for none)
    std::vector<std::string> held = {};    // installed packages on hold
    std::string replaces = "";             // "PACKAGE NAME OLD NEW" lines
    std::vector<std::string> never = {};   // packages that no apt call may name
    std::vector<std::string> broken = {};  // packages whose dependencies apt cannot meet
};

class InstallDeps : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pladorn-install-deps-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        const char* source = std::getenv("PLADORN_SOURCE_DIR");
        ASSERT_NE(source, nullptr) << "run through CTest";
        source_ = source;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
        std::ofstream out(path);
        for (const std::string& line : lines) out << line << "\n";
    }

    // Runs install-deps on `m` in a fresh folder; the apt-get calls come back in `calls`.
    run_result run_on(const Machine& m, std::vector<std::string>& calls) {
        const fs::path dir = root_ / m.what;
        const fs::path bin = dir / "bin";
        fs::create_directories(bin);
        for (const char* name : {"apt-get", "apt-cache", "apt-mark", "dpkg-query", "sudo"})
            fs::copy_file(source_ / "tests/scripts/fake_apt", bin / name);
        write_lines(dir / "missing", m.missing);
        write_lines(dir / "unknown", m.unknown);
        std::ofstream(dir / "removes") << m.removes;
        std::ofstream(dir / "conflicts") << m.conflicts;
        write_lines(dir / "held", m.held);
        write_lines(dir / "broken", m.broken);
        std::ofstream(dir / "replaces") << m.replaces;
        if (!m.install_fails.empty()) std::ofstream(dir / "install-fails") << m.install_fails;

        std::vector<std::string> argv = {"/bin/bash", (source_ / "scripts/install-deps").string()};
        argv.insert(argv.end(), m.args.begin(), m.args.end());
        const run_result result =
            run(argv,
                {"PATH=" + bin.string() + ":/usr/bin:/bin", "FAKE_APT=" + dir.string(),
                 "TMPDIR=" + dir.string(), "LC_ALL=C"},
                dir / "output");
        std::istringstream lines(read_file(dir / "calls"));
        calls.clear();
        for (std::string line; std::getline(lines, line);) calls.push_back(line);
        return result;
    }

    fs::path root_;
    fs::path source_;
};

// How apt-get runs wherever it may install or upgrade: debconf asks nothing, and dpkg keeps a
// configuration file changed on the machine instead of asking about the upgrade's new one.
const std::string kNoQuestions = "DEBIAN_FRONTEND=noninteractive ";
const std::string kKeepConfig =
    " -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold ";

// The packages of PipeWire and of PulseAudio that the tests may add.
const std::vector<std::string> kPipeWire = {"pipewire", "pipewire-pulse", "wireplumber"};
const std::string kPulseAudioLine =
    "install-deps: PulseAudio is this machine's sound server, so no PipeWire is installed beside "
    "it: the warning melody tests run against PulseAudio only.";
const std::string kPipeWireLine =
    "install-deps: PipeWire (pipewire-pulse) is this machine's sound server, so pulseaudio is not "
    "installed beside it: the warning melody tests run against PipeWire only.";

TEST_F(InstallDeps, InstallsWhatIsMissingAndNeverRemovesAPackage) {
    const Machine machines[] = {
        {"nothing missing", {"--tests"}, {}, "", "", {}, "", 0, {}, ""},
        {"held packages are installed",
         {"--tests"},
         {},
         "",
         "",
         {},
         "",
         0,
         {},
         "",
         {"cmake", "libgtest-dev", "pulseaudio", "pipewire-pulse"}},
        {"building and running take no test package",
         {},
         {"cmake", "libpulse-dev", "xvfb", "pulseaudio", "pipewire"},
         "",
         "",
         {},
         "",
         0,
         {"Installing: cmake libpulse-dev"},
         "cmake libpulse-dev"},
        // A CI machine or a server without sound: no session has a sound server to lose.
        {"neither sound server, so the tests add both",
         {"--tests"},
         {"cmake", "xvfb", "pulseaudio-utils", "pulseaudio", "pipewire", "pipewire-pulse",
          "wireplumber", "dbus-daemon"},
         "",
         "",
         {},
         "",
         0,
         {"Installing: cmake xvfb pulseaudio-utils pipewire pipewire-pulse wireplumber "
          "dbus-daemon pulseaudio"},
         "cmake xvfb pulseaudio-utils pipewire pipewire-pulse wireplumber dbus-daemon pulseaudio"},
        {"a PulseAudio desktop",
         {"--tests"},
         {"xvfb", "pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon"},
         "",
         "",
         {},
         "",
         0,
         {kPulseAudioLine, "Installing: xvfb"},
         "xvfb",
         {},
         "",
         kPipeWire},
        {"a PulseAudio desktop with nothing missing",
         {"--tests"},
         {"pipewire-pulse", "wireplumber"},
         "",
         "",
         {},
         "",
         0,
         {kPulseAudioLine},
         "",
         {"pulseaudio"},
         "",
         kPipeWire},
        // Debian 12 with GNOME, whose pipewire-audio conflicts with pulseaudio.
        {"a PipeWire desktop",
         {"--tests"},
         {"xvfb", "pulseaudio-utils", "pulseaudio", "wireplumber"},
         "pulseaudio pipewire-audio pipewire-alsa gnome-core task-gnome-desktop\n",
         "pipewire-audio pulseaudio, pulseaudio-module-bluetooth\n",
         {},
         "",
         0,
         {kPipeWireLine, "Installing: xvfb pulseaudio-utils wireplumber"},
         "xvfb pulseaudio-utils wireplumber",
         {},
         "",
         {"pulseaudio"}},
        {"neither sound server, and pulseaudio would remove packages",
         {"--tests"},
         {"xvfb", "pulseaudio", "pipewire", "pipewire-pulse"},
         "pulseaudio osspd osspd-pulseaudio sound-desktop\n",
         "osspd pulseaudio\nosspd-pulseaudio pulseaudio\n",
         {},
         "",
         0,
         {"install-deps: pulseaudio is not installed: installing it would remove the installed "
          "osspd, osspd-pulseaudio, sound-desktop (osspd conflicts with pulseaudio; "
          "osspd-pulseaudio conflicts with pulseaudio; the others depend on those).",
          "install-deps: going on without pulseaudio: the warning melody tests do not run against "
          "PulseAudio.",
          "Installing: xvfb pipewire pipewire-pulse"},
         "xvfb pipewire pipewire-pulse"},
        {"a needed package that would remove another",
         {},
         {"cmake", "libgtest-dev"},
         "libgtest-dev some-tool\n",
         "",
         {},
         "",
         1,
         {"install-deps: libgtest-dev is not installed: installing it would remove the installed "
          "some-tool (apt finds no other way to install it).",
          "Installing: cmake", "install-deps: not installed, and needed: libgtest-dev"},
         "cmake"},
        // A Debian 12 machine behind its release's updates: each -dev package needs the
        // updated version of its library, which apt brings in as it installs.
        {"a machine behind its updates",
         {},
         {"cmake", "libwxgtk3.2-dev", "libpulse-dev", "libsystemd-dev"},
         "",
         "",
         {},
         "",
         0,
         {"Installing: cmake libwxgtk3.2-dev libpulse-dev libsystemd-dev",
          "install-deps: installing cmake, libwxgtk3.2-dev, libpulse-dev, libsystemd-dev also "
          "upgrades the installed libpcre2-8-0 (10.42-1 to 10.42-1+deb12u2), libglib2.0-0 "
          "(2.74.6-2+deb12u5 to 2.74.6-2+deb12u9), libsystemd0 (252.30-1~deb12u2 to "
          "252.39-1~deb12u2)."},
         "cmake libwxgtk3.2-dev libpulse-dev libsystemd-dev",
         {},
         "libwxgtk3.2-dev libpcre2-8-0 10.42-1 10.42-1+deb12u2\n"
         "libwxgtk3.2-dev libglib2.0-0 2.74.6-2+deb12u5 2.74.6-2+deb12u9\n"
         "libpulse-dev libglib2.0-0 2.74.6-2+deb12u5 2.74.6-2+deb12u9\n"
         "libsystemd-dev libsystemd0 252.30-1~deb12u2 252.39-1~deb12u2\n"},
        // Upgrades are taken also where another package is left out.
        {"a package that upgrades beside one that would downgrade",
         {},
         {"g++", "libgtest-dev"},
         "",
         "",
         {},
         "",
         1,
         {"install-deps: libgtest-dev is not installed: installing it would downgrade the "
          "installed libstdc++6 (12.2.0-14+deb12u1 to 12.2.0-14).",
          "Installing: g++",
          "install-deps: installing g++ also upgrades the installed gcc-12 (12.2.0-14 to "
          "12.2.0-14+deb12u1).",
          "install-deps: not installed, and needed: libgtest-dev"},
         "g++",
         {},
         "g++ gcc-12 12.2.0-14 12.2.0-14+deb12u1\n"
         "libgtest-dev libstdc++6 12.2.0-14+deb12u1 12.2.0-14\n"},
        // apt keeps a held package as it is, so an install that needs it changed cannot be made.
        {"a needed package that would upgrade a held one",
         {},
         {"cmake", "libpulse-dev"},
         "",
         "",
         {},
         "",
         1,
         {"install-deps: libpulse-dev cannot be installed; apt says:",
          "E: Unable to correct problems, you have held broken packages.",
          "install-deps: apt keeps a package on hold as it is, and libpulse-dev may need one "
          "changed; held here: libglib2.0-0 (apt-mark showhold lists them; apt-mark unhold "
          "releases one).",
          "Installing: cmake", "install-deps: not installed, and needed: libpulse-dev"},
         "cmake",
         {"libglib2.0-0"},
         "libpulse-dev libglib2.0-0 2.74.6-2+deb12u5 2.74.6-2+deb12u9\n"},
        // apt says "held broken packages" of any dependency it cannot meet, held or not.
        {"a needed package whose dependencies apt cannot meet, with nothing held",
         {},
         {"cmake", "libpulse-dev"},
         "",
         "",
         {},
         "",
         1,
         {"install-deps: libpulse-dev cannot be installed; apt says:",
          "E: Unable to correct problems, you have held broken packages.", "Installing: cmake",
          "install-deps: not installed, and needed: libpulse-dev"},
         "cmake",
         {},
         "",
         {},
         {"libpulse-dev"}},
        {"an optional package that would remove one and downgrade another",
         {"--tests"},
         {"wireplumber", "xauth"},
         "wireplumber pipewire-media-session\n",
         "wireplumber pipewire-media-session\n",
         {},
         "",
         0,
         {"install-deps: wireplumber is not installed: installing it would remove the installed "
          "pipewire-media-session (wireplumber conflicts with pipewire-media-session) and "
          "downgrade the installed libpipewire-0.3-0 (0.3.70-1 to 0.3.65-3).",
          "install-deps: going on without wireplumber: the warning melody tests do not run "
          "against PipeWire.",
          "Installing: xauth"},
         "xauth",
         {},
         "wireplumber libpipewire-0.3-0 0.3.70-1 0.3.65-3\n"},
        {"an optional package apt does not know",
         {"--tests"},
         {"wireplumber", "xauth"},
         "",
         "",
         {"wireplumber"},
         "",
         0,
         {"install-deps: wireplumber cannot be installed; apt says:",
          "E: Unable to locate package wireplumber",
          "install-deps: going on without wireplumber: the warning melody tests do not run "
          "against PipeWire.",
          "Installing: xauth"},
         "xauth"},
        {"apt failing",
         {},
         {"cmake"},
         "",
         "",
         {},
         "E: Could not get lock /var/lib/dpkg/lock-frontend\n",
         1,
         {"install-deps: apt-get install failed; apt says:",
          "E: Could not get lock /var/lib/dpkg/lock-frontend"},
         "cmake"},
    };
    for (const Machine& m : machines) {
        SCOPED_TRACE(m.what);
        std::vector<std::string> calls;
        const run_result result = run_on(m, calls);
        EXPECT_EQ(result.code, m.code) << result.output;
        for (const std::string& line : m.says)
            EXPECT_NE(result.output.find(line + "\n"), std::string::npos) << line << "\nnot in:\n"
                                                                          << result.output;

        // The hint about holds only where a package is on hold.
        if (std::none_of(m.says.begin(), m.says.end(), [](const std::string& line) {
                return line.find("apt-mark") != std::string::npos;
            })) {
            EXPECT_EQ(result.output.find("apt-mark"), std::string::npos) << result.output;
        }

        // One real install at most, of the packages expected, always with --no-remove; it and
        // the simulations ask no question.
        std::vector<std::string> installs;
        for (const std::string& call : calls) {
            const std::string words = " " + call + " ";
            if (words.find(" update ") != std::string::npos) continue;
            EXPECT_EQ(call.rfind(kNoQuestions, 0), 0u) << call;
            EXPECT_NE(call.find(kKeepConfig), std::string::npos) << call;
            if (words.find(" -s ") == std::string::npos) installs.push_back(call);
        }
        if (m.installs.empty()) {
            EXPECT_TRUE(installs.empty()) << installs.front();
        } else {
            ASSERT_EQ(installs.size(), 1u) << result.output;
            EXPECT_EQ(installs[0],
                      kNoQuestions + "install" + kKeepConfig + "-y -q --no-remove " + m.installs);
        }
        if (m.missing.empty()) {
            EXPECT_TRUE(calls.empty()) << "apt asked with nothing missing";
            EXPECT_EQ(result.output, "");
        }
        for (const std::string& call : calls) {
            std::istringstream words(call);
            for (std::string word; words >> word;)
                EXPECT_EQ(std::count(m.never.begin(), m.never.end(), word), 0) << call;
        }
    }
}

TEST_F(InstallDeps, RefusesAnUnknownArgument) {
    std::vector<std::string> calls;
    const run_result result =
        run_on({"bad argument", {"--test"}, {"cmake"}, "", "", {}, "", 2, {}, ""}, calls);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.output, "usage: scripts/install-deps [--tests]\n");
    EXPECT_TRUE(calls.empty());
}

}  // namespace
