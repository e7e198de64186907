// The blocking message box of the server: runs the program named by the registry value
// "MessageCommand" under the installation's key with two arguments, the caption and the text,
// without a shell, and waits until it exits (the user dismissed the box).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

/// What happened to one message box.
struct MessageBoxResult {
    enum Outcome {
        dismissed,   // the helper ran and exited
        no_command,  // no usable "MessageCommand" value: returned at once
        failed,      // the helper could not be started; `error` says why
        stopped,     // the caller asked to stop; the helper was ended
    };
    Outcome outcome = no_command;
    std::string error;  // for `no_command` with an unreadable registry and for `failed`
};

/// Returns true when the caller wants the box taken down (checked about every 50 ms).
using StopCheck = std::function<bool()>;

/// A message box service. Blocks the calling thread until the box is gone.
class MessageBox {
  public:
    virtual ~MessageBox() = default;

    /// Shows `text` under `caption` and waits until it is dismissed or `stop` returns true.
    virtual MessageBoxResult show(const std::string& caption, const std::string& text,
                                  const StopCheck& stop = {}) = 0;
};

/// The registry-driven implementation. The value is read from the key HKEY_LOCAL_MACHINE\`key`
/// of `registry_file` (the default registry file when empty) at every call, so an installation
/// change needs no restart. The
/// command must be an absolute path; it starts with stdin on /dev/null, default signal
/// handling and an empty signal mask, and inherits the environment.
std::unique_ptr<MessageBox> make_message_box(const std::string& key,
                                             const std::string& registry_file = {});

}  // namespace platform
