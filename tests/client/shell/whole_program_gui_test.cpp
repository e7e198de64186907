// The real `pladorn` program against the real server on a desktop of the test's own (an X server
// with a window manager), driven with xdotool as a person would: once without a notification
// area and once with a real one (trayer), and once opening the help book again and again.
// Screenshots of the main window, each dialog and the help window go to <build>/screenshots.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/proxy/core_client.h"
#include "common/smstream.h"
#include "platform/socket.h"
#include "tests/client/robust/desktop.h"
#include "tests/client/ui/stderr_capture.h"
#include "tests/server/service/protocol_client.h"
#include "tests/server/service/server_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a window may take to appear: a loaded machine, or a build with sanitizers, maps the
// client's first window many times slower than an idle one.
constexpr auto kAppear = 30s;

fs::path ShotDir() {
    const char* bin = std::getenv("PLADORN_TEST_BIN");
    fs::path dir = (bin != nullptr && *bin != '\0') ? fs::path(bin).parent_path() / "screenshots"
                                                    : fs::temp_directory_path();
    fs::create_directories(dir);
    return dir;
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
        // The built help book, where the server tells the client to look for it.
        const fs::path book =
            fs::path(client_program_path()).parent_path().parent_path() / "help" / "pladorn.zip";
        if (fs::exists(book)) fs::copy_file(book, server.installation().dir() + "/pladorn.zip");
    }
    std::map<std::string, std::string> Env(const private_desktop& desktop) const {
        // The client runs once per user; a home of its own keeps other copies out of the way.
        return client_environment(
            desktop, server.installation().dir(), server.port(),
            server.installation().registry_file(),
            {{"PLADORN_CONNECT_ATTEMPTS", "5"}, {"PLADORN_CONNECT_DELAY_MS", "200"}});
    }
    // Sets properties as the administrator on a connection of its own.
    void Set(const std::vector<std::pair<std::string, std::string>>& properties) {
        ASSERT_TRUE(protocol_client(server.port()).set_as_administrator("admin", "pw", properties));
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

class WholeProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "import", "openbox"})
            if (!program_on_path(tool))
                GTEST_SKIP() << "Xvfb, xdotool, ImageMagick and openbox are needed";
    }
    // Starts the client on the desktop.
    void StartClient(bool with_tray, Installation& inst) {
        desktop_.emplace(desktop_options{.tray = with_tray, .window_manager = true});
        client_.emplace(std::vector<std::string>{client_program_path()}, inst.Env(*desktop_),
                        desktop_->dir() + "/pladorn");
    }
    // The one shown window of the client whose name matches.
    window_query Shown(const std::string& name) const {
        return {.pid = client_->pid(), .name = name};
    }
    // The main window when it is shown (wider than the small windows of the tray icon).
    window_query Frame() const {
        return {.pid = client_->pid(), .name = "^Pladorn Kestrin", .min_width = 65};
    }
    void Keys(const std::vector<std::string>& names) {
        desktop_->keys(names);
        std::this_thread::sleep_for(300ms);
    }
    // Keys for a window once the window manager has given it the focus (on a loaded machine a
    // new window is mapped well before it is focused).
    void KeysTo(const one_window& window, const std::vector<std::string>& names) {
        desktop_->activate(*window);
        Keys(names);
    }
    void Snap(const std::string& name) {
        desktop_->screenshot((ShotDir() / (name + ".png")).string());
    }
    // Waits for the help window, pictures it and closes it as its close box does.
    void CloseHelp(const std::string& shot) {
        const window_query help{.pid = client_->pid(), .name = "^Help: "};
        const one_window window = desktop_->wait_one_window(help, kAppear);
        ASSERT_TRUE(window) << "no help window: " << window.failure;
        std::this_thread::sleep_for(500ms);
        if (!shot.empty()) Snap(shot);
        desktop_->close_window(*window);
        EXPECT_EQ(describe(desktop_->wait_no_window(help, kAppear)), "none");
    }

    std::optional<private_desktop> desktop_;
    std::optional<child_program> client_;
};

TEST_F(WholeProgram, FirstRunWithoutANotificationArea) {
    Installation inst(true);  // a new database; the installation's login is admin with "pw"
    const auto start = std::chrono::steady_clock::now();
    StartClient(false, inst);
    const one_window frame = desktop_->wait_one_window(Frame(), kAppear);
    ASSERT_TRUE(frame) << "the main window: " << frame.failure << "\n" << client_->err();
    const auto mapped = std::chrono::steady_clock::now() - start;
    std::printf("client start to main window mapped: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(mapped).count()));
    const one_window login =
        desktop_->wait_one_window(Shown("^Administration information$"), kAppear);
    ASSERT_TRUE(login) << "no first-run set-up: " << login.failure;
    std::this_thread::sleep_for(500ms);
    Snap("first-run-login");
    // The installation's password (the field that has the focus), then past the offered login
    // name to the new password, typed twice.
    desktop_->activate(*login);
    desktop_->type("pw");
    Keys({"Tab"});
    Keys({"Tab"});
    desktop_->type("pw-123");
    Keys({"Tab"});
    desktop_->type("pw-123");
    Keys({"Return"});
    const one_window tip = desktop_->wait_one_window(Shown("^Tip of the Day$"), kAppear);
    ASSERT_TRUE(tip) << "no tip of the day: " << tip.failure;
    std::this_thread::sleep_for(300ms);
    Snap("tip-of-the-day");
    KeysTo(tip, {"Escape"});
    const one_window wizard = desktop_->wait_one_window(Shown("^Pladorn limitation$"), kAppear);
    EXPECT_TRUE(wizard) << wizard.failure;
    EXPECT_EQ(inst.Get("first_run"), "n");
    desktop_->activate(*frame);
    std::this_thread::sleep_for(500ms);
    Snap("main-window-administrator");
    // The settings dialog (modal) and the log window (modeless), each pictured and closed.
    Keys({"alt+s"});
    if (const one_window settings =
            desktop_->wait_one_window(Shown("^Administrator settings$"), kAppear)) {
        std::this_thread::sleep_for(500ms);
        Snap("settings");
        KeysTo(settings, {"Escape"});
    } else {
        ADD_FAILURE() << "no settings dialog: " << settings.failure;
    }
    desktop_->activate(*frame);
    // Alt+F is the File menu's own key: the Administrator menu's "Log file" item instead.
    Keys({"alt+a"});
    Keys({"f"});
    if (const one_window log = desktop_->wait_one_window(Shown("^Log window$"), kAppear)) {
        std::this_thread::sleep_for(500ms);
        Snap("log-window");
        KeysTo(log, {"alt+F4"});
    } else {
        ADD_FAILURE() << "no log window: " << log.failure;
    }
    desktop_->activate(*frame);
    std::this_thread::sleep_for(300ms);
    // Closing never hides into nothing where there is no notification area: after the logout
    // question the window is minimised.
    Keys({"alt+F4"});
    const one_window logout = desktop_->wait_one_window(Shown("^Question$"), kAppear);
    ASSERT_TRUE(logout) << logout.failure;
    Snap("logout-question");
    KeysTo(logout, {"Return"});
    std::this_thread::sleep_for(500ms);
    window_query kept = Frame();
    kept.shown = false;
    const one_window still = desktop_->wait_one_window(kept, 5s);
    EXPECT_TRUE(still) << "the main window after the close box: " << still.failure;
    EXPECT_TRUE(client_->running()) << "the close box ended the program";
    // Quit asks first. The window comes back from being minimised first: on a loaded machine
    // keys sent before the window manager has given it the focus are lost, so they are sent
    // again until the question shows.
    one_window question;
    for (int attempt = 0; attempt < 3 && !question; ++attempt) {
        desktop_->activate(*frame);
        std::this_thread::sleep_for(attempt == 0 ? 300ms : 1500ms);
        Keys({"alt+x"});
        question = desktop_->wait_one_window(Shown("^Question$"), 15s);
    }
    ASSERT_TRUE(question) << question.failure;
    Snap("quit-question");
    KeysTo(question, {"Return"});
    EXPECT_EQ(client_->wait_exit(10s), 0);
}

TEST_F(WholeProgram, StartsInARealTrayAndShowsOnClick) {
    if (!program_on_path("trayer")) GTEST_SKIP() << "trayer is needed for a real tray";
    Installation inst(true);
    inst.Set({{"first_run", "n"}, {"tips:is_show", "n"}, {"user.load.minimized", "y"}});
    StartClient(true, inst);
    // Only the icon: a small window of the client in the tray, and no other. Embedded, the icon
    // has the tray's size; before that it may be shown as a sliver that takes no clicks.
    const one_window icon = desktop_->wait_one_window(
        {.pid = client_->pid(), .name = "^pladorn$", .min_width = 8, .max_width = 32}, kAppear);
    ASSERT_TRUE(icon) << "the tray icon: " << icon.failure << "\n" << client_->err();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(describe(desktop_->windows(Frame())), "none");
    Snap("tray-only");
    // A left click shows the window (the icon may take a moment to take clicks). A click again
    // only once the first has had time to show it, since a second click hides it.
    one_window frame;
    for (int i = 0; i < 3 && !frame; ++i) {
        desktop_->click(*icon);
        frame = desktop_->wait_one_window(Frame(), 10s);
    }
    ASSERT_TRUE(frame) << "a click on the tray icon did not show the window: " << frame.failure;
    std::this_thread::sleep_for(500ms);
    Snap("main-window");
    // Another click hides it into the tray; the program goes on.
    std::vector<window_info> left = desktop_->windows(Frame());
    for (int i = 0; i < 3 && !left.empty(); ++i) {
        desktop_->click(*icon);
        left = desktop_->wait_no_window(Frame(), 10s);
    }
    EXPECT_EQ(describe(left), "none");
    EXPECT_TRUE(client_->running());
    // Quit from the tray's menu.
    desktop_->click(*icon, 3);
    const one_window menu = desktop_->wait_one_window(
        {.pid = client_->pid(), .name = "^pladorn$", .min_width = 64, .skip_tooltips = true},
        kAppear);
    ASSERT_TRUE(menu) << "the tray icon's menu: " << menu.failure;
    std::this_thread::sleep_for(300ms);
    Snap("tray-menu");
    Keys({"Up", "Return"});
    const one_window question = desktop_->wait_one_window(Shown("^Question$"), kAppear);
    ASSERT_TRUE(question) << question.failure;
    KeysTo(question, {"Return"});
    EXPECT_EQ(client_->wait_exit(10s), 0);
}

TEST_F(WholeProgram, HelpWindowOpensAndClosesWithoutAWordOnStandardError) {
    if (!program_on_path("wmctrl")) GTEST_SKIP() << "wmctrl is needed to close the help window";
    Installation inst(true);
    inst.Set({{"first_run", "n"}, {"tips:is_show", "n"}});
    StartClient(false, inst);
    const one_window frame = desktop_->wait_one_window(Frame(), kAppear);
    ASSERT_TRUE(frame) << "the main window: " << frame.failure << "\n" << client_->err();
    // Over the main window: Help > Contents and F1 (the main window's section), twice each.
    for (int round = 0; round < 2; ++round) {
        desktop_->activate(*frame);
        Keys({"alt+h"});
        Keys({"Return"});
        CloseHelp(round == 0 ? "help-contents" : "");
        desktop_->activate(*frame);
        Keys({"F1"});
        CloseHelp(round == 0 ? "help-main-window" : "");
    }
    // Again and again, each at once after the last one closed: that is where the toolkit may
    // give the new window a stand-in size of a pixel or two for a moment (about once in twenty).
    for (int round = 0; round < 30; ++round) {
        desktop_->activate(*frame);
        desktop_->keys({"F1"});
        const window_query help{.pid = client_->pid(), .name = "^Help: "};
        const one_window window = desktop_->wait_one_window(help, kAppear);
        ASSERT_TRUE(window) << "no help window: " << window.failure;
        desktop_->close_window(*window);
        ASSERT_EQ(describe(desktop_->wait_no_window(help, kAppear)), "none");
    }
    // Over modal dialogs: the login dialog's Help button, then, logged in, F1 in the settings.
    desktop_->activate(*frame);
    Keys({"alt+l"});
    const one_window login = desktop_->wait_one_window(Shown("^Authorization$"), kAppear);
    ASSERT_TRUE(login) << login.failure;
    KeysTo(login, {"alt+h"});
    CloseHelp("help-over-login");
    desktop_->activate(*login);
    desktop_->type("admin");
    Keys({"Tab"});
    desktop_->type("pw");
    Keys({"Return"});
    EXPECT_EQ(describe(desktop_->wait_no_window(Shown("^Authorization$"), kAppear)), "none");
    desktop_->activate(*frame);
    Keys({"alt+s"});
    const one_window settings =
        desktop_->wait_one_window(Shown("^Administrator settings$"), kAppear);
    ASSERT_TRUE(settings) << settings.failure;
    KeysTo(settings, {"F1"});
    CloseHelp("help-over-settings");
    KeysTo(settings, {"Escape"});
    // And over the modeless limits dialog.
    desktop_->activate(*frame);
    Keys({"alt+w"});
    const one_window limits = desktop_->wait_one_window(Shown("^Pladorn limitation$"), kAppear);
    ASSERT_TRUE(limits) << limits.failure;
    KeysTo(limits, {"F1"});
    CloseHelp("");
    desktop_->close_window(*limits);

    desktop_->activate(*frame);
    Keys({"alt+x"});
    const one_window question = desktop_->wait_one_window(Shown("^Question$"), kAppear);
    ASSERT_TRUE(question) << question.failure;
    KeysTo(question, {"Return"});
    EXPECT_EQ(client_->wait_exit(10s), 0);
    EXPECT_EQ(ToolkitComplaints(client_->err()), "");
}

}  // namespace
