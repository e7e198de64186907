// The helper programs of ours that the server runs (the message box, the warning melodies): each
// is named by a string value under the installation's registry key, read at every use so that an
// installation change needs no restart, and runs with the server's environment but for what is
// the server's alone.
#pragma once

#include <string>
#include <vector>

namespace platform {

/// What the registry says of one helper.
struct HelperCommand {
    enum Outcome {
        found,         // `path` is the helper's absolute path
        not_set,       // no usable value: the registry, the key or the value is missing, or empty
        not_string,    // the value is not a string
        not_absolute,  // `path` is the value, which is not an absolute path
    };
    Outcome outcome = not_set;
    std::string path;
    std::string message;  // not_set: why the registry could not be read, when it could not
};

/// Reads the value `value` of HKEY_LOCAL_MACHINE\`key` in `registry_file` (the default registry
/// file when empty).
HelperCommand read_helper_command(const std::string& key, const std::string& value,
                                  const std::string& registry_file);

/// The environment a helper gets: ours without NOTIFY_SOCKET, so that it never talks to systemd
/// in the server's name.
std::vector<std::string> helper_environment();

}  // namespace platform
