// Whole-program tests of the client: a private X server (with a notification area when asked)
// and the real `pladorn` program started on it as a child process.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A child program with its own output files; killed by the destructor when still running.
class child_program {
  public:
    child_program(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, const std::string& output_base);
    ~child_program();
    child_program(const child_program&) = delete;
    child_program& operator=(const child_program&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code (128 + the signal for a killed child), or nothing when the time ran out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // True while the child has not exited.
    bool running();
    // User plus system processor time of the exited child, in milliseconds.
    long cpu_ms() const { return cpu_ms_; }
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    long cpu_ms_ = 0;
    std::string out_path_, err_path_;
};

// What a desktop test looks for: the windows whose name matches `name` (xdotool's regular
// expression, which ignores case), of process `pid` when it is not 0, from `min_width` to
// `max_width` pixels wide and, when `shown`, mapped, viewable and at least partly on the screen
// (the toolkit keeps small helper windows mapped off the screen). Every condition must hold.
struct window_query {
    pid_t pid = 0;
    std::string name = ".";
    bool shown = true;
    int min_width = 0;
    int max_width = 1 << 20;
    // Leaves out tooltips (by their _NET_WM_WINDOW_TYPE): on a busy machine the tooltip of a
    // tray icon that the pointer rested on may show after its menu has opened, beside it.
    bool skip_tooltips = false;
};

// One window as found: its id, name and geometry on the screen.
struct window_info {
    std::string id;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    // "ID 'NAME' WxH+X+Y", for messages.
    std::string describe() const;
};

// The windows of a list, described one after another ("none" when it is empty).
std::string describe(const std::vector<window_info>& windows);

// The one window a test needs, or why there was not exactly one: `failure` names the query and
// every window found at the last look.
struct one_window {
    std::optional<window_info> window;
    std::string failure;
    explicit operator bool() const { return window.has_value(); }
    const window_info& operator*() const { return *window; }
    const window_info* operator->() const { return &*window; }
};

// How a private desktop is laid out.
struct desktop_options {
    // The trayer panel as notification area, 120 pixels wide at the top right.
    bool tray = false;
    // openbox as window manager, for focus, activation and iconizing as on a desktop.
    bool window_manager = false;
};

// An X server of its own (so that a notification area, or windows, of one test never meet
// another's), with the trayer panel as notification area and openbox as window manager when
// asked. The children it starts and xdotool run on its display.
class private_desktop {
  public:
    explicit private_desktop(bool with_tray) : private_desktop(desktop_options{with_tray}) {}
    explicit private_desktop(const desktop_options& options);
    ~private_desktop();
    private_desktop(const private_desktop&) = delete;
    private_desktop& operator=(const private_desktop&) = delete;

    const std::string& display() const { return display_; }
    const std::string& dir() const { return dir_; }
    // xdotool's output for the arguments (run on this display); nothing when it failed.
    std::optional<std::string> xdotool(const std::vector<std::string>& args);
    // The output of the X client `program` (xdotool, xprop) run on this display with the
    // arguments; nothing when it failed.
    std::optional<std::string> x_client(const std::string& program,
                                        const std::vector<std::string>& args);
    // Waits until a window whose name matches `regex` exists (shown only, when `visible`).
    bool wait_window(const std::string& regex, bool visible, std::chrono::milliseconds timeout);

    // The windows that match the query now.
    std::vector<window_info> windows(const window_query& query);
    // Waits until exactly one window matches and returns it. Several that match at once are
    // not taken as one (a tray icon, say, is more than one small window): when the time runs
    // out, the failure names every window found at the last look.
    one_window wait_one_window(const window_query& query, std::chrono::milliseconds timeout);
    // Waits until no window matches; returns those still matching when the time ran out.
    std::vector<window_info> wait_no_window(const window_query& query,
                                            std::chrono::milliseconds timeout);
    // A click of the mouse button at the centre of the window.
    bool click(const window_info& window, int button = 1);
    // Presses the keys (xdotool's names, e.g. "alt+F4") one after another in the focused window.
    bool keys(const std::vector<std::string>& names);
    // Types the text into the focused window.
    bool type(const std::string& text);
    // Raises and focuses the window, waiting for the window manager to have done it.
    bool activate(const window_info& window);
    // Asks the window manager to close this window, as its close box does (wmctrl). Unlike a
    // close key it cannot reach another window when this one has just gone or lost the focus.
    bool close_window(const window_info& window);
    // Saves a picture of the whole screen (ImageMagick's import) as `png`.
    bool screenshot(const std::string& png);

  private:
    std::string dir_, display_;
    std::optional<child_program> server_;
    std::optional<child_program> tray_;
    std::optional<child_program> window_manager_;
};

// True when the programs the desktop needs (Xvfb, xdotool, trayer) are installed.
bool desktop_tools_available();

// True when the program is on PATH.
bool program_on_path(const std::string& name);

// The client program: $PLADORN_TEST_BIN/pladorn.
std::string client_program_path();

// The environment of the test process with `extra` added or replaced.
std::map<std::string, std::string> environment_with(
    const std::map<std::string, std::string>& extra);

// The environment of a client under test on `desktop`: a home of its own that is also its
// runtime folder (the single-instance lock lives there), the server's port and installation (its
// registry file), connection attempts a quarter of a second apart, no accessibility bus, and
// `extra` added or replaced.
std::map<std::string, std::string> client_environment(
    const private_desktop& desktop, const std::string& home, uint16_t port,
    const std::string& registry_file, const std::map<std::string, std::string>& extra = {});

// Waits until process `pid` has a TCP connection to 127.0.0.1:`port` that the kernel has made
// (established, whether or not the server has taken it yet); false when the time ran out.
bool wait_connected(pid_t pid, uint16_t port, std::chrono::milliseconds timeout);

// True while a client started with that home holds the single-instance lock. The look takes the
// lock for a moment when it is free: start no client of that home meanwhile.
bool client_lock_held(const std::string& home);
