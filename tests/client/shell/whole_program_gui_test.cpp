// The real `pladorn` program against the real server on this test's X server, driven with
// xdotool as a person would: once without a notification area and once with a real one
// (trayer). Screenshots of the main window and each dialog go to <build>/screenshots.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/proxy/core_client.h"
#include "common/smstream.h"
#include "platform/socket.h"
#include "platform/spawn.h"
#include "tests/server/service/server_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What a shell command prints (trailing newline dropped).
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

bool HaveTools() {
    return Shell("command -v xdotool import >/dev/null && echo yes") == "yes";
}

fs::path ShotDir() {
    const char* bin = std::getenv("PLADORN_TEST_BIN");
    fs::path dir = (bin != nullptr && *bin != '\0') ? fs::path(bin).parent_path() / "screenshots"
                                                    : fs::temp_directory_path();
    fs::create_directories(dir);
    return dir;
}

void Snap(const std::string& name) {
    Shell("import -window root '" + (ShotDir() / (name + ".png")).string() + "' 2>/dev/null");
}

// A child program with its own environment additions, ended at the end of the test.
class Child {
  public:
    Child(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
        platform::spawn_request request;
        request.argv = std::move(argv);
        // The additions replace the variables of the same name.
        for (const std::string& e : platform::current_environment()) {
            const std::string name = e.substr(0, e.find('=') + 1);
            bool replaced = false;
            for (const std::string& x : extra_env) replaced = replaced || x.rfind(name, 0) == 0;
            if (!replaced) request.env.push_back(e);
        }
        for (const std::string& e : extra_env) request.env.push_back(e);
        request.output = "/dev/null";
        request.error_output =
            (ShotDir() / (fs::path(request.argv[0]).filename().string() + ".err")).string();
        pid_ = platform::spawn_process(request);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            Wait(5s);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit code once it ended within the time, -1 otherwise.
    int Wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
};

// The first visible window of the process whose title matches, waiting up to `seconds`. (A
// search of its own each time: one that meets a window going away ends early.)
std::string WaitWindow(pid_t pid, const std::string& title, int seconds = 15) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        const std::string found =
            Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " --name '" +
                  title + "' 2>/dev/null | head -1");
        if (!found.empty()) return found;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return {};
}

// The width of a window.
int WidthOf(const std::string& window) {
    const std::string geometry = Shell("xdotool getwindowgeometry --shell " + window);
    const size_t at = geometry.find("WIDTH=");
    return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + 6);
}

// The client's shown windows that are wider than `min_width` (its tray icon is a small window
// of its own), or at most `max_width` wide; ids separated by blanks.
std::string ShownWindows(pid_t pid, int min_width, int max_width = 100000) {
    std::string found;
    const std::string all = Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                  " --name . 2>/dev/null");
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        const std::string id = all.substr(start, end - start);
        const int width = WidthOf(id);
        if (width > min_width && width <= max_width) found += (found.empty() ? "" : " ") + id;
        start = end + 1;
    }
    return found;
}

// The main window when it is shown: the window of that title that is not the small icon.
std::string VisibleFrame(pid_t pid) {
    std::string found;
    const std::string all = Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                  " --name '^Pladorn Kestrin' 2>/dev/null");
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        const std::string id = all.substr(start, end - start);
        if (WidthOf(id) > 64) found += (found.empty() ? "" : " ") + id;
        start = end + 1;
    }
    return found;
}

// The centre of a window, as "X Y".
std::string CentreOf(const std::string& window) {
    const std::string geometry = Shell("xdotool getwindowgeometry --shell " + window);
    auto field = [&](const std::string& name) {
        const size_t at = geometry.find(name + "=");
        return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + name.size() + 1);
    };
    return std::to_string(field("X") + field("WIDTH") / 2) + " " +
           std::to_string(field("Y") + field("HEIGHT") / 2);
}

void Keys(const std::string& keys) {
    Shell("xdotool key --delay 60 " + keys);
    std::this_thread::sleep_for(300ms);
}

void Type(const std::string& text) {
    Shell("xdotool type --delay 40 '" + text + "'");
}

// The server and the environment that points a client at it.
struct Installation {
    explicit Installation(bool with_login)
        : server(with_login ? std::optional(std::make_pair(std::string("admin"), std::string("pw")))
                            : std::nullopt) {
        const char* src = std::getenv("PLADORN_SOURCE_DIR");
        if (src != nullptr)
            fs::copy_file(fs::path(src) / "data/tips.txt",
                          server.installation().dir() + "/tips.txt");
    }
    std::vector<std::string> Env() const {
        // The client runs once per user; a home of its own keeps other copies out of the way.
        return {"HOME=" + server.installation().dir(),
                "PLADORN_PORT=" + std::to_string(server.port()),
                "PLADORN_REGISTRY=" + server.installation().registry_file(),
                "PLADORN_CONNECT_ATTEMPTS=5", "PLADORN_CONNECT_DELAY_MS=200"};
    }
    // Sets properties as the administrator on a connection of its own.
    void Set(const std::vector<std::pair<std::string, std::string>>& properties) {
        smstream s(platform::loopback_address(server.port()));
        s.open();
        CoreClient c(s);
        ASSERT_TRUE(c.auth("admin", "pw"));
        for (const auto& [k, v] : properties) ASSERT_TRUE(c.set_property(k, v)) << k;
        s.close();
    }
    std::string Get(const std::string& key) {
        smstream s(platform::loopback_address(server.port()));
        s.open();
        CoreClient c(s);
        std::string value = c.get_property(key, "?", true);
        s.close();
        return value;
    }
    running_server server;
};

std::string ClientProgram() {
    return fs::path(server_program_path()).parent_path() / "pladorn";
}

// An X server of the test's own, so that windows of tests running beside it cannot take the
// focus from the program under test; its DISPLAY is set for every child from here on.
class PrivateDisplay {
  public:
    PrivateDisplay() {
        for (int n = 100 + ::getpid() % 400; n < 1000 && !server_; ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
            server_.emplace(
                std::vector<std::string>{Shell("command -v Xvfb"), ":" + std::to_string(n),
                                         "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                std::vector<std::string>{});
            for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
            if (!fs::exists(socket)) {
                server_.reset();
                continue;
            }
            previous_ = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
            ::setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
        }
    }
    ~PrivateDisplay() {
        if (server_) ::setenv("DISPLAY", previous_.c_str(), 1);
    }
    bool ok() const { return server_.has_value(); }

  private:
    std::optional<Child> server_;
    std::string previous_;
};

class WholeProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaveTools() || Shell("command -v Xvfb") == "")
            GTEST_SKIP() << "Xvfb, xdotool and ImageMagick are needed";
        display_.emplace();
        ASSERT_TRUE(display_->ok()) << "no X server of the test's own";
        // A window manager gives focus and activation as on a desktop.
        if (Shell("command -v openbox") != "") {
            wm_.emplace(std::vector<std::string>{Shell("command -v openbox")},
                        std::vector<std::string>{});
            std::this_thread::sleep_for(500ms);
        }
    }
    void TearDown() override {
        wm_.reset();
        display_.reset();
    }
    std::optional<PrivateDisplay> display_;
    std::optional<Child> wm_;
};

TEST_F(WholeProgram, FirstRunWithoutANotificationArea) {
    Installation inst(true);  // a new database; the installation's login is admin with "pw"
    const auto start = std::chrono::steady_clock::now();
    Child client({ClientProgram()}, inst.Env());
    const std::string frame = WaitWindow(client.pid(), "^Pladorn Kestrin");
    ASSERT_FALSE(frame.empty()) << "the main window never appeared";
    const auto mapped = std::chrono::steady_clock::now() - start;
    std::printf("client start to main window mapped: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(mapped).count()));
    const std::string login = WaitWindow(client.pid(), "^Administration information$");
    ASSERT_FALSE(login.empty()) << "no first-run set-up";
    std::this_thread::sleep_for(500ms);
    Snap("first-run-login");
    // The installation's password (the field that has the focus), then past the offered login
    // name to the new password, typed twice.
    Type("pw");
    Keys("Tab");
    Keys("Tab");
    Type("pw-123");
    Keys("Tab");
    Type("pw-123");
    Keys("Return");
    ASSERT_FALSE(WaitWindow(client.pid(), "^Tip of the Day$").empty()) << "no tip of the day";
    std::this_thread::sleep_for(300ms);
    Snap("tip-of-the-day");
    Keys("Escape");
    EXPECT_FALSE(WaitWindow(client.pid(), "^Pladorn limitation$").empty());
    EXPECT_EQ(inst.Get("first_run"), "n");
    Shell("xdotool windowactivate --sync " + frame);
    std::this_thread::sleep_for(500ms);
    Snap("main-window-administrator");
    // The settings dialog (modal) and the log window (modeless), each pictured and closed.
    Keys("alt+s");
    if (!WaitWindow(client.pid(), "^Administrator settings$", 20).empty()) {
        std::this_thread::sleep_for(500ms);
        Snap("settings");
        Keys("Escape");
    } else {
        ADD_FAILURE() << "no settings dialog";
    }
    Shell("xdotool windowactivate --sync " + frame + " 2>/dev/null");
    // Alt+F is the File menu's own key: the Administrator menu's "Log file" item instead.
    Keys("alt+a");
    Keys("f");
    if (!WaitWindow(client.pid(), "^Log window$", 20).empty()) {
        std::this_thread::sleep_for(500ms);
        Snap("log-window");
        Keys("alt+F4");
    } else {
        ADD_FAILURE() << "no log window";
    }
    Shell("xdotool windowactivate --sync " + frame + " 2>/dev/null");
    std::this_thread::sleep_for(300ms);
    // Closing never hides into nothing where there is no notification area: after the logout
    // question the window is minimised.
    Keys("alt+F4");
    ASSERT_FALSE(WaitWindow(client.pid(), "^Question$", 20).empty());
    Snap("logout-question");
    Keys("Return");
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(Shell("xdotool search --pid " + std::to_string(client.pid()) +
                    " --name '^Pladorn Kestrin'"),
              "");
    EXPECT_EQ(client.Wait(0ms), -1) << "the close box ended the program";
    // Quit asks first. The window comes back from being minimised first: on a loaded machine
    // keys sent before the window manager has given it the focus are lost, so they are sent
    // again until the question shows.
    std::string question;
    for (int attempt = 0; attempt < 3 && question.empty(); ++attempt) {
        Shell("xdotool windowactivate --sync " + frame + " 2>/dev/null");
        std::this_thread::sleep_for(attempt == 0 ? 300ms : 1500ms);
        Keys("alt+x");
        question = WaitWindow(client.pid(), "^Question$", 15);
    }
    ASSERT_FALSE(question.empty());
    Snap("quit-question");
    Keys("Return");
    EXPECT_EQ(client.Wait(10s), 0);
}

TEST_F(WholeProgram, StartsInARealTrayAndShowsOnClick) {
    if (Shell("command -v trayer") == "") GTEST_SKIP() << "trayer is needed for a real tray";
    Installation inst(true);
    inst.Set({{"first_run", "n"}, {"tips:is_show", "n"}, {"user.load.minimized", "y"}});
    Child tray({Shell("command -v trayer"), "--edge", "top", "--align", "right", "--widthtype",
                "request", "--height", "24"},
               {});
    std::this_thread::sleep_for(1s);
    Child client({ClientProgram()}, inst.Env());
    // Only the icon: a small window of the client in the tray, and no other.
    std::string icon;
    // Embedded, the icon has the tray's size; before that it may be shown as a sliver that
    // takes no clicks. A build with sanitizers embeds it late.
    for (int i = 0; i < 300 && icon.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        icon = ShownWindows(client.pid(), 8, 32);
    }
    ASSERT_FALSE(icon.empty()) << "no tray icon";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(VisibleFrame(client.pid()), "");
    Snap("tray-only");
    const std::string at = CentreOf(icon);
    // A left click shows the window (the icon may take a moment to take clicks). A click again
    // only once the first has had time to show it, since a second click hides it (a build with
    // sanitizers maps its first window slowly).
    for (int i = 0; i < 3 && VisibleFrame(client.pid()).empty(); ++i) {
        Shell("xdotool mousemove " + at + " click 1");
        for (int j = 0; j < 100 && VisibleFrame(client.pid()).empty(); ++j)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(VisibleFrame(client.pid()).empty())
        << "a click on the tray icon did not show the window";
    std::this_thread::sleep_for(500ms);
    Snap("main-window");
    // Another click hides it into the tray; the program goes on.
    for (int i = 0; i < 3 && !VisibleFrame(client.pid()).empty(); ++i) {
        Shell("xdotool mousemove " + at + " click 1");
        for (int j = 0; j < 100 && !VisibleFrame(client.pid()).empty(); ++j)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(VisibleFrame(client.pid()), "");
    EXPECT_EQ(client.Wait(0ms), -1);
    // Quit from the tray's menu.
    Shell("xdotool mousemove " + at + " click 3");
    std::this_thread::sleep_for(700ms);
    Snap("tray-menu");
    Keys("Up Return");
    ASSERT_FALSE(WaitWindow(client.pid(), "^Question$", 20).empty());
    Keys("Return");
    EXPECT_EQ(client.Wait(10s), 0);
}

}  // namespace
