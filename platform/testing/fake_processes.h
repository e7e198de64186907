// A scripted process table for the tests. Linked only into tests, benchmarks and fuzzers.
#pragma once

#include "platform/processes.h"

namespace platform {

/// A scripted process table for tests. Records every signal request. Thread-safe.
class FakeProcesses final : public Processes {
  public:
    /// Replaces the running processes.
    void set_processes(std::vector<ProcessInfo> processes);
    /// Adds or replaces one process (same pid).
    void add_process(ProcessInfo process);
    /// Removes a pid.
    void remove_process(pid_t pid);
    /// While set, list() throws ProcessListError.
    void set_list_fails(bool fails);
    /// While set, terminate() answers failed and the process stays.
    void set_terminate_fails(bool fails);
    /// Whether a successful terminate() removes the process (default true).
    void set_terminate_removes(bool removes);
    /// Makes file_size/open_regular_file answer for `path` with `contents` (size = its length).
    void set_file(const std::string& path, std::string contents);
    /// Makes `path` unreadable again.
    void remove_file(const std::string& path);

    /// The requests received so far, in order.
    std::vector<ProcessInfo> quit_requests() const;
    std::vector<ProcessInfo> terminate_requests() const;
    /// How many times list() was called.
    int list_calls() const;

    std::vector<ProcessInfo> list() override;
    SignalResult ask_to_quit(const ProcessInfo& process) override;
    SignalResult terminate(const ProcessInfo& process) override;
    std::optional<std::uint64_t> file_size(const std::string& path) override;
    UniqueFd open_regular_file(const std::string& path) override;

  private:
    bool runs(const ProcessInfo& process) const;  // requires mutex_

    mutable std::mutex mutex_;
    std::map<pid_t, std::string> processes_;    // guarded by mutex_
    std::map<std::string, std::string> files_;  // guarded by mutex_
    bool list_fails_ = false;                   // guarded by mutex_
    bool terminate_fails_ = false;              // guarded by mutex_
    bool terminate_removes_ = true;             // guarded by mutex_
    std::vector<ProcessInfo> quits_;            // guarded by mutex_
    std::vector<ProcessInfo> terminates_;       // guarded by mutex_
    int list_calls_ = 0;                        // guarded by mutex_
};

}  // namespace platform
