// The real client against the real server, on a desktop of its own, ended in every state a
// parent may meet it in: idle (shown, hidden in the notification area, after any of its dialogs
// was opened and closed) and inside a nested loop (a pop-up menu, a help window over a dialog, a
// message box over a dialog, the tray's menu over the logout question, a dialog's help window
// left open with the main window minimised into the tray) and stuck in a request to a server
// that stopped answering. However it is told to end (SIGTERM, SIGHUP, File > Quit, the tray's
// Quit, or OK on the message that the server was lost), it must end within 5 s (2 s with only a
// help window and the tray icon left) with exit code 0 (1 once the server was lost), without a
// flood on its standard error or a complaint of the toolkit, release the single-instance lock,
// and a new client must then start. A stuck client cannot run its orderly end: a second SIGTERM
// must end it at once, and without one it must end 10 s after the first.
//
// One desktop and one server serve the cases of a desktop kind in turn; the client that shows a
// case's "new client starts" is the next case's client.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop.h"
#include "protocol_client.h"
#include "server_fixture.h"
#include "tests/client/ui/stderr_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// What the client is doing when it is told to end.
enum class state {
    tip_open,        // the tip of the day open, as the start-up shows it before the event loop runs
    shown,           // idle, the tip of the day closed (every client starts with it)
    hidden,          // idle, hidden by the close box (into the tray, or minimised without one)
    after_login,     // logged in through the login dialog
    after_limits,    // the limits dialog opened and closed (logged in)
    after_settings,  // the settings dialog opened and closed (logged in)
    after_log,       // the log window opened and closed (logged in)
    after_about,     // the About box opened and closed
    after_help,      // the help window opened and closed
    schedule_menu,   // the schedule list's pop-up menu open (logged in)
    tray_menu,       // the tray icon's menu open
    login_help,      // the login dialog with its help window open
    settings_help,   // the settings dialog with its help window open (F1)
    login_failed,    // the login dialog with "Login failed" open
    tray_question_menu,  // logged in, the logout question of a click on the tray icon, and the
                         // tray icon's menu over it
    stalled_server,      // waiting for a server stopped with SIGSTOP (within the reply limit)
    // The help window of the login or the settings dialog open, then the main window minimised
    // into the tray (logged in, the logout question answered Yes): only the help window and the
    // tray icon show.
    login_help_hidden,
    settings_help_hidden,
    help_logout_hidden,  // logged in, F1 on the main window, minimised, Yes to the logout question
};

enum class how { sigterm, sighup, file_quit, tray_quit, lost_server, sigterm_twice };

struct quit_case {
    bool tray;
    state before;
    how end;
};

std::string name_of(const quit_case& c) {
    static const char* const states[] = {
        "TipOpen",         "Shown",           "Hidden",
        "AfterLogin",      "AfterLimits",     "AfterSettings",
        "AfterLogWindow",  "AfterAbout",      "AfterHelp",
        "ScheduleMenu",    "TrayMenu",        "LoginHelp",
        "SettingsHelp",    "LoginFailed",     "TrayQuestionAndMenu",
        "StalledServer",   "LoginHelpHidden", "SettingsHelpHidden",
        "HelpLogoutHidden"};
    static const char* const ends[] = {"Sigterm",  "Sighup",         "FileQuit",
                                       "TrayQuit", "OkOnLostServer", "SigtermTwice"};
    return std::string(c.tray ? "" : "NoTray") + states[static_cast<int>(c.before)] +
           ends[static_cast<int>(c.end)];
}

void PrintTo(const quit_case& c, std::ostream* out) {
    *out << name_of(c);
}

const char* const kFrameTitle = "^Pladorn .*Edition";
const char* const kLogin = "admin";
const char* const kPassword = "pw-1234";
// Windows appear late on a loaded machine.
constexpr auto kAppear = 30s;

// How many lines of standard error count as a flood (the lost server's message is one line).
constexpr size_t kMaxErrLines = 40;
// The client's deadline after the first end, when its orderly end cannot run.
constexpr auto kDeadline = 10s;

size_t lines_of(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// One desktop (with or without a notification area, with a window manager), one installation
// and its server, and the client waiting for the next case.
struct shared_desktop {
    explicit shared_desktop(bool tray)
        : tray(tray), desktop(desktop_options{.tray = tray, .window_manager = true}) {
        home = desktop.dir() + "/home";
        fs::create_directories(home);
        prepare(installation);
        server = std::make_unique<server_child>(installation);
    }

    // A new installation with the help book, an administrator and no first run; every client
    // starts with the tip of the day.
    static void prepare(const temp_installation& inst) {
        inst.write_default_login(kLogin, kPassword);
        // The built book (the build's help_book target), where the server tells the client to
        // look.
        const fs::path book =
            fs::path(client_program_path()).parent_path().parent_path() / "help" / "pladorn.zip";
        fs::copy_file(book, fs::path(inst.dir()) / "pladorn.zip",
                      fs::copy_options::overwrite_existing);
    }
    static bool configure(uint16_t port) {
        return protocol_client(port).set_as_administrator(
            kLogin, kPassword,
            {{"first_run", "n"}, {"tips:is_show", "y"}, {"user.load.minimized", "n"}});
    }

    // A server that stops answering is given up after `reply_timeout_ms`.
    std::unique_ptr<child_program> start_client(uint16_t port,
                                                const std::string& reply_timeout_ms = "2000") {
        return std::make_unique<child_program>(
            std::vector<std::string>{client_program_path()},
            client_environment(desktop, home, port, installation.registry_file(),
                               {{"PLADORN_REPLY_TIMEOUT_MS", reply_timeout_ms}}),
            desktop.dir() + "/pladorn-" + std::to_string(++started));
    }

    bool tray;
    private_desktop desktop;
    temp_installation installation;
    std::unique_ptr<server_child> server;
    bool configured = false;
    std::string home;
    int started = 0;
    // The client started at the end of the last case (its tip of the day shown).
    std::unique_ptr<child_program> waiting;
};

class Quit : public ::testing::TestWithParam<quit_case> {
  public:
    static void TearDownTestSuite() { shared_.reset(); }
    void TearDown() override {
        // A failed case may leave the desktop, the home folder or the server in any state: the
        // next case starts on fresh ones, so that one fault is reported once.
        client_.reset();
        if (HasFailure()) shared_.reset();
    }

  protected:
    void SetUp() override {
        if (!desktop_tools_available() || !program_on_path("openbox") || !program_on_path("wmctrl"))
            GTEST_SKIP() << "Xvfb, xdotool, trayer, openbox or wmctrl missing";
        if (!shared_ || shared_->tray != GetParam().tray) {
            shared_.reset();
            shared_ = std::make_unique<shared_desktop>(GetParam().tray);
        }
        if (!shared_->configured) {
            ASSERT_TRUE(shared_->server->wait_ready()) << shared_->server->err();
            ASSERT_TRUE(shared_desktop::configure(shared_->server->port()));
            shared_->configured = true;
        }
    }

    private_desktop& desktop() { return shared_->desktop; }

    window_query named(const std::string& regex) const {
        return {.pid = client_->pid(), .name = regex};
    }

    // A failed step: reported, and the case goes no further (the client is killed with it).
    [[noreturn]] void fail(const std::string& what) {
        ADD_FAILURE() << what << "\n" << client_->err();
        throw std::runtime_error(what);
    }

    // Waits for the one window of the client with that name.
    window_info one(const std::string& regex) {
        const one_window w = desktop().wait_one_window(named(regex), kAppear);
        if (!w) fail(w.failure);
        return *w;
    }

    bool gone(const window_query& query, std::chrono::milliseconds timeout) {
        return desktop().wait_no_window(query, timeout).empty();
    }

    // Does `act` until `done` holds, giving each try time to take: a loaded machine may give a
    // new window the focus late and lose keys sent before.
    void until(const std::function<void()>& act, const std::function<bool()>& done,
               const std::string& what) {
        const auto deadline = steady::now() + kAppear;
        while (steady::now() < deadline) {
            act();
            const auto step_end = std::min(deadline, steady::now() + 3s);
            while (steady::now() < step_end) {
                if (done()) return;
                std::this_thread::sleep_for(100ms);
            }
        }
        fail("never: " + what);
    }

    bool shows(const std::string& regex) { return !desktop().windows(named(regex)).empty(); }

    // Keys to the window (focused first) until a window named `result` shows.
    void keys_until_shown(const window_info& to, const std::vector<std::string>& keys,
                          const std::string& result) {
        until(
            [&] {
                if (desktop().activate(to)) desktop().keys(keys);
            },
            [&] { return shows(result); }, result + " after " + keys.front());
    }

    // Closes the window as its close box does. A close key could reach the window below when
    // this one goes late (the main window would then hide into the tray).
    void close(const window_info& w) {
        until([&] { desktop().close_window(w); },
              [&] {
                  const std::vector<window_info> shown = desktop().windows(named("."));
                  return std::none_of(shown.begin(), shown.end(),
                                      [&](const window_info& x) { return x.id == w.id; });
              },
              "closing " + w.name);
    }

    // The tray icon: a small window at the tray's size.
    window_info tray_icon() {
        const one_window icon = desktop().wait_one_window(
            {.pid = client_->pid(), .name = "^pladorn$", .min_width = 8, .max_width = 32}, kAppear);
        if (!icon) fail("the tray icon: " + icon.failure);
        return *icon;
    }

    // A click on the tray icon. The pointer comes from elsewhere: the icon takes a click only
    // after the pointer entered it.
    void click_tray(int button) {
        const window_info icon = tray_icon();
        desktop().xdotool({"mousemove", "640", "600"});
        desktop().xdotool({"mousemove", std::to_string(icon.x + icon.width / 2),
                           std::to_string(icon.y + icon.height / 2)});
        std::this_thread::sleep_for(100ms);
        desktop().xdotool({"click", std::to_string(button)});
    }

    // The client's small windows named "pladorn" (the tray icon's, and a pop-up menu's).
    size_t small_windows() { return desktop().windows(named("^pladorn$")).size(); }

    // A pop-up menu opens: more small windows than before.
    void until_menu(const std::function<void()>& open) {
        const size_t before = small_windows();
        until(
            open, [&] { return small_windows() > before; }, "a pop-up menu");
    }

    void login(const std::string& password) {
        keys_until_shown(one(kFrameTitle), {"alt+l"}, "^Authorization$");
        const window_info dialog = one("^Authorization$");
        desktop().activate(dialog);
        desktop().type(kLogin);
        desktop().keys({"Tab"});
        desktop().type(password);
        desktop().keys({"Return"});
        if (password == kPassword && !gone(named("^Authorization$"), kAppear))
            fail("the login dialog stays open");
    }

    // Minimises the main window through the window manager (a help window over a dialog holds
    // the input) until it has gone into the tray; a logged-in administrator is asked whether to
    // log out first, and answers Yes.
    void minimise(const window_info& frame, bool asks) {
        const std::string asked = "^Question$";
        until(
            [&] {
                desktop().xdotool({"windowminimize", frame.id});
            },
            [&] { return asks ? shows(asked) : !shows(kFrameTitle); },
            "minimising the main window");
        if (asks) {
            const window_info question = one(asked);
            until(
                [&] {
                    if (desktop().activate(question)) desktop().keys({"Return"});
                },
                [&] { return !shows(asked); }, "Yes to the logout question");
        }
        if (!gone(named(kFrameTitle), kAppear)) fail("the main window stays shown");
    }

    void reach(state s) {
        if (s == state::tip_open) return;
        const window_info frame = one(kFrameTitle);
        switch (s) {
            case state::tip_open:
            case state::shown:
            case state::stalled_server:  // the case stops its server itself
                break;
            case state::hidden:
                close(frame);
                break;
            case state::after_login:
                login(kPassword);
                break;
            case state::after_limits:
                login(kPassword);
                keys_until_shown(frame, {"alt+w"}, "^Pladorn limitation$");
                close(one("^Pladorn limitation$"));
                break;
            case state::after_settings:
                login(kPassword);
                keys_until_shown(frame, {"alt+s"}, "^Administrator settings$");
                close(one("^Administrator settings$"));
                break;
            case state::after_log:
                login(kPassword);
                // Alt+F is the File menu's own key: the Administrator menu's item instead.
                keys_until_shown(frame, {"alt+a", "f"}, "^Log window$");
                close(one("^Log window$"));
                break;
            case state::after_about:
                keys_until_shown(frame, {"alt+h", "a"}, "^About ");
                close(one("^About "));
                break;
            case state::after_help:
                keys_until_shown(frame, {"F1"}, "^Help: Main window$");
                close(one("^Help: Main window$"));
                break;
            case state::schedule_menu:
                login(kPassword);
                // The schedule list fills the left of the window below its header.
                until_menu([&] {
                    desktop().xdotool({"mousemove", std::to_string(frame.x + frame.width / 3),
                                       std::to_string(frame.y + frame.height / 2), "click", "3"});
                });
                break;
            case state::tray_menu:
                until_menu([&] { click_tray(3); });
                break;
            case state::login_help:
            case state::login_help_hidden:
                keys_until_shown(frame, {"alt+l"}, "^Authorization$");
                keys_until_shown(one("^Authorization$"), {"alt+h"}, "^Help: Login window$");
                if (s == state::login_help_hidden) minimise(frame, false);
                break;
            case state::settings_help:
            case state::settings_help_hidden:
                login(kPassword);
                keys_until_shown(frame, {"alt+s"}, "^Administrator settings$");
                keys_until_shown(one("^Administrator settings$"), {"F1"},
                                 "^Help: Program settings$");
                if (s == state::settings_help_hidden) minimise(frame, true);
                break;
            case state::help_logout_hidden:
                login(kPassword);
                keys_until_shown(frame, {"F1"}, "^Help: Main window$");
                minimise(frame, true);
                break;
            case state::login_failed:
                login("not the password");
                one("^Error$");
                break;
            case state::tray_question_menu:
                login(kPassword);
                until([&] { click_tray(1); }, [&] { return shows("^Question$"); },
                      "the logout question");
                until_menu([&] { click_tray(3); });
                break;
        }
        std::this_thread::sleep_for(300ms);  // idle: the event loop goes to sleep
    }

    // Ends the client; returns when the end was given (the time the exit is measured from).
    steady::time_point end(how h) {
        switch (h) {
            case how::sigterm:
                ::kill(client_->pid(), SIGTERM);
                break;
            case how::sighup:
                ::kill(client_->pid(), SIGHUP);
                break;
            case how::file_quit:
                keys_until_shown(one(kFrameTitle), {"alt+x"}, "^Question$");
                return answer_yes();
            case how::tray_quit:
                until_menu([&] { click_tray(3); });
                // The menu holds the keyboard; "Quit" is its last item.
                desktop().keys({"Up", "Return"});
                one("^Question$");
                return answer_yes();
            case how::lost_server:
                break;
            case how::sigterm_twice:
                ::kill(client_->pid(), SIGTERM);
                // Longer than the second after the first end in which a further signal is part
                // of it, as a logout's SIGHUP is.
                std::this_thread::sleep_for(1500ms);
                if (!client_->running())
                    fail("the first SIGTERM ended a client stuck in a request");
                ::kill(client_->pid(), SIGTERM);
                break;
        }
        return steady::now();
    }

    // Return on the question (Yes is its default button).
    steady::time_point answer_yes() {
        const window_info question = one("^Question$");
        steady::time_point sent = steady::now();
        until(
            [&] {
                sent = steady::now();
                if (desktop().activate(question)) desktop().keys({"Return"});
            },
            [&] { return !client_->running() || !shows("^Question$"); }, "the answer Yes");
        return sent;
    }

    // The end and its checks (an end that comes `not_before` after `from` at the earliest and
    // `within` at the latest); then a new client starts (and waits for the next case).
    void expect_ends(steady::time_point from, int code, std::chrono::milliseconds not_before = 0ms,
                     std::chrono::milliseconds within = 5s) {
        const std::optional<int> exit = client_->wait_exit(
            within - std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - from));
        const auto took = steady::now() - from;
        const std::string err = client_->err();
        ASSERT_TRUE(exit.has_value())
            << "still running " << within.count() << " ms after the end was given\n"
            << err.substr(0, 4000);
        EXPECT_GE(took, not_before) << "ended before the deadline";
        EXPECT_EQ(*exit, code) << err.substr(0, 4000);
        EXPECT_LE(lines_of(err), kMaxErrLines) << err.substr(0, 4000);
        EXPECT_EQ(ToolkitComplaints(err), "") << err.substr(0, 4000);
        EXPECT_FALSE(client_lock_held(shared_->home)) << "the lock is released";

        shared_->waiting = shared_->start_client(shared_->server->port());
        const one_window tip = desktop().wait_one_window(
            {.pid = shared_->waiting->pid(), .name = "^Tip of the Day$"}, kAppear);
        EXPECT_TRUE(tip) << "a new client starts: " << tip.failure << "\n"
                         << shared_->waiting->err();
    }

    static std::unique_ptr<shared_desktop> shared_;
    std::unique_ptr<child_program> client_;
};

std::unique_ptr<shared_desktop> Quit::shared_;

TEST_P(Quit, EndsInTimeAndANewClientStarts) {
    const quit_case c = GetParam();
    // A lost or stalled server is a server of the case's own: the shared one serves the next
    // cases.
    std::optional<temp_installation> own_installation;
    std::unique_ptr<server_child> own_server;
    const bool stalled = c.before == state::stalled_server;
    if (c.end == how::lost_server || stalled) {
        // One client at a time: the waiting one ends as a parent would end it.
        if (shared_->waiting) {
            ::kill(shared_->waiting->pid(), SIGTERM);
            ASSERT_TRUE(shared_->waiting->wait_exit(10s).has_value());
            shared_->waiting.reset();
        }
        own_installation.emplace();
        shared_desktop::prepare(*own_installation);
        own_server = std::make_unique<server_child>(*own_installation);
        ASSERT_TRUE(own_server->wait_ready()) << own_server->err();
        ASSERT_TRUE(shared_desktop::configure(own_server->port()));
        // A stuck client waits for the server as long as it would by default.
        client_ = shared_->start_client(own_server->port(), stalled ? "30000" : "2000");
    } else if (shared_->waiting) {
        client_ = std::move(shared_->waiting);
    } else {
        client_ = shared_->start_client(shared_->server->port());
    }

    // A help window left open with the main window in the tray holds up no end: each is
    // orderly, well before the deadline.
    const bool help_hidden =
        c.before == state::login_help_hidden || c.before == state::settings_help_hidden;
    const std::chrono::milliseconds within = help_hidden ? 2s : 5s;
    try {
        const window_info tip = one("^Tip of the Day$");
        if (c.before != state::tip_open) close(tip);
        reach(c.before);
        ASSERT_TRUE(client_->running()) << client_->err();
        ASSERT_TRUE(client_lock_held(shared_->home)) << "the lock is held";
        if (stalled) {
            ::kill(own_server->pid(), SIGSTOP);
            std::this_thread::sleep_for(1s);  // the next tick's request waits for it
        }
        if (stalled && c.end == how::sigterm) {
            // Nothing but the deadline can end it.
            expect_ends(end(c.end), 0, kDeadline - 500ms, kDeadline + 2s);
        } else if (c.end == how::lost_server) {
            own_server->stop(SIGKILL);
            const window_info message = one("^Error$");
            until(
                [&] {
                    if (desktop().activate(message)) desktop().keys({"Return"});
                },
                [&] { return !client_->running() || !shows("^Error$"); }, "OK on the message");
            expect_ends(steady::now(), 1, 0ms, within);
        } else {
            expect_ends(end(c.end), 0, 0ms, within);
        }
    } catch (const std::runtime_error&) {
        // Reported where it happened; the client is killed with the case.
    }
}

std::vector<quit_case> all_cases() {
    std::vector<quit_case> cases;
    // Every state by SIGTERM. SIGHUP goes to the same handler, so two rows show that it is
    // installed for both. File > Quit and the tray's Quit end through the quit question, whose
    // loop has returned before anything is torn down, so the dialogs opened before cannot make
    // a difference: they are shown from the idle states and after one dialog (File > Quit needs
    // the window shown). The games list's pop-up menu is guarded exactly as the schedule list's.
    for (state s :
         {state::tip_open, state::shown, state::hidden, state::after_login, state::after_limits,
          state::after_settings, state::after_log, state::after_about, state::after_help,
          state::schedule_menu, state::tray_menu, state::login_help, state::settings_help,
          state::login_failed, state::tray_question_menu})
        cases.push_back({true, s, how::sigterm});
    cases.push_back({true, state::shown, how::sighup});
    cases.push_back({true, state::hidden, how::sighup});
    cases.push_back({true, state::shown, how::file_quit});
    cases.push_back({true, state::after_settings, how::file_quit});
    cases.push_back({true, state::shown, how::tray_quit});
    cases.push_back({true, state::hidden, how::tray_quit});
    // The server goes while the settings dialog shows its help: OK on the message ends with 1.
    cases.push_back({true, state::settings_help, how::lost_server});
    // Only the help window of a dialog and the tray icon show: every end is orderly.
    for (state s : {state::login_help_hidden, state::settings_help_hidden})
        for (how h : {how::sigterm, how::tray_quit, how::lost_server})
            cases.push_back({true, s, h});
    // Hiding with the main window's help open and logging out on the way complains of nothing.
    cases.push_back({true, state::help_logout_hidden, how::sigterm});
    // Stuck in a request, the client cannot run its orderly end: a second SIGTERM ends it at
    // once, and without one the deadline ends it.
    cases.push_back({true, state::stalled_server, how::sigterm_twice});
    cases.push_back({true, state::stalled_server, how::sigterm});
    // Without a notification area the close box minimises; nothing else differs.
    cases.push_back({false, state::shown, how::sigterm});
    cases.push_back({false, state::hidden, how::sigterm});
    cases.push_back({false, state::shown, how::file_quit});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(StateAndHow, Quit, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
