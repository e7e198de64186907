// Whole-program tests of the client: a private X server (with a notification area when asked)
// and the real `pladorn` program started on it as a child process.
#pragma once

#include <sys/types.h>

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
    std::string err() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    long cpu_ms_ = 0;
    std::string out_path_, err_path_;
};

// An X server of its own (so that a notification area, or windows, of one test never meet
// another's), with the trayer panel as notification area when `with_tray` is set.
class private_desktop {
  public:
    explicit private_desktop(bool with_tray);
    ~private_desktop();
    const std::string& display() const { return display_; }
    const std::string& dir() const { return dir_; }
    // xdotool's output for the arguments (run on this display); nothing when it failed.
    std::optional<std::string> xdotool(const std::vector<std::string>& args);
    // Waits until a window whose name matches `regex` exists (shown only, when `visible`).
    bool wait_window(const std::string& regex, bool visible, std::chrono::milliseconds timeout);

  private:
    std::string dir_, display_;
    std::optional<child_program> server_;
    std::optional<child_program> tray_;
};

// True when the programs the desktop needs (Xvfb, xdotool, trayer) are installed.
bool desktop_tools_available();

// The client program: $PLADORN_TEST_BIN/pladorn.
std::string client_program_path();

// The environment of the test process with `extra` added or replaced.
std::map<std::string, std::string> environment_with(
    const std::map<std::string, std::string>& extra);
