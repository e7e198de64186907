/*
 * Shows a message box by running a helper program. Each show reads the MessageCommand value from
 * the registry again. A missing, non-string or relative value becomes an outcome at once, with
 * nothing started. Otherwise the command is spawned with the caption and the text as its two
 * arguments, and the caller blocks in wait_for_child until the child exits or the stop check ends
 * it.
 */
#include "platform/message_box.h"
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/error.h"
#include "platform/helper_command.h"

namespace platform {
namespace {

// The longest wait between two calls of the stop check, so a stop request takes effect within
// about this many milliseconds.
constexpr int kStopCheckMs = 50;

// Only a normal exit with status 0 counts as dismissed. A status of 2, say, gives failed with
// "message command exited with status 2", and an end by a signal names the signal number.
MessageBoxResult exit_result(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return MessageBoxResult{MessageBoxResult::dismissed, {}};
    }
    return MessageBoxResult{
        MessageBoxResult::failed,
        WIFEXITED(status)
            ? "message command exited with status " + std::to_string(WEXITSTATUS(status))
            : "message command ended by signal " + std::to_string(WTERMSIG(status))};
}

// Retries after EINTR, so a signal handled by the waiting thread is not taken for a failed wait.
pid_t retry_waitpid(pid_t child, int* status, int flags) {
    pid_t done;
    do {
        done = ::waitpid(child, status, flags);
    } while (done < 0 && errno == EINTR);
    return done;
}

// Waits for the child; ends it when `stop` asks for it. The child is ours and not yet reaped,
// so its pid cannot have been reused while we signal it.
MessageBoxResult wait_for_child(pid_t child, const StopCheck& stop) {
    int status = 0;
    if (stop) {
        // A pidfd turns "wait up to 50 ms for the exit" into one poll; without one, sleep.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        // WNOHANG gives 0 while the child still runs, so the loop ends once the child is reaped,
        // with its status in `status`.
        while (retry_waitpid(child, &status, WNOHANG) == 0) {
            if (stop()) {
                ::kill(child, SIGTERM);
                // The blocking wait reaps the ended child, so no zombie stays behind.
                retry_waitpid(child, &status, 0);
                if (pidfd >= 0) ::close(pidfd);
                return MessageBoxResult{MessageBoxResult::stopped, {}};
            }
            pollfd pfd{pidfd, POLLIN, 0};
            // poll returns when the pidfd turns readable at the child's exit, or after 50 ms.
            // Without a pidfd, or when poll fails, a sleep of the same length keeps the stop check
            // at the same rate.
            if (pidfd < 0 || ::poll(&pfd, 1, kStopCheckMs) < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kStopCheckMs));
            }
        }
        if (pidfd >= 0) ::close(pidfd);
        return exit_result(status);
    }
    if (retry_waitpid(child, &status, 0) < 0) {
        return MessageBoxResult{MessageBoxResult::failed, error_text(errno, "waitpid")};
    }
    return exit_result(status);
}

class CommandMessageBox final : public MessageBox {
  public:
    CommandMessageBox(std::string key, std::string registry_file)
        : key_(std::move(key)), registry_file_(std::move(registry_file)) {}

    MessageBoxResult show(const std::string& caption, const std::string& text,
                          const StopCheck& stop) override {
        const HelperCommand command = read_helper_command(key_, "MessageCommand", registry_file_);
        switch (command.outcome) {
            case HelperCommand::found:
                break;
            case HelperCommand::not_set:
                return MessageBoxResult{MessageBoxResult::no_command, command.message};
            case HelperCommand::not_string:
                return MessageBoxResult{MessageBoxResult::no_command,
                                        "registry value MessageCommand is not a string"};
            case HelperCommand::not_absolute:
                return MessageBoxResult{
                    MessageBoxResult::failed,
                    "message command " + command.path + " is not an absolute path"};
        }
        return run(command.path, caption, text, stop);
    }

  private:
    // A std::system_error from spawn_process becomes a failed result that names the command,
    // rather than an exception out of show.
    static MessageBoxResult run(const std::string& command, const std::string& caption,
                                const std::string& text, const StopCheck& stop) {
        spawn_request request;
        request.argv = {command, caption, text};
        request.env = helper_environment();
        pid_t child = -1;
        try {
            child = spawn_process(request);
        } catch (const std::system_error& e) {
            return MessageBoxResult{
                MessageBoxResult::failed,
                "cannot start message command: " + error_text(e.code().value(), command)};
        }
        return wait_for_child(child, stop);
    }

    const std::string key_;
    const std::string registry_file_;
};

}  // namespace

std::unique_ptr<MessageBox> make_message_box(const std::string& key,
                                             const std::string& registry_file) {
    return std::make_unique<CommandMessageBox>(key, registry_file);
}

}  // namespace platform
