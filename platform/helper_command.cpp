#include "platform/helper_command.h"

#include "platform/registry.h"
#include "platform/spawn.h"

namespace platform {

HelperCommand read_helper_command(const std::string& key, const std::string& value,
                                  const std::string& registry_file) {
    const RegStringRead read =
        reg_read_string_value(RegRoot::local_machine, key, value, registry_file);
    HelperCommand command;
    switch (read.outcome) {
        case RegStringRead::found:
            break;
        case RegStringRead::no_key:
            command.message = read.message;
            return command;
        case RegStringRead::not_string:
            command.outcome = HelperCommand::not_string;
            return command;
        default:
            return command;
    }
    if (read.text.empty()) return command;
    command.path = read.text;
    command.outcome = read.text.front() == '/' ? HelperCommand::found : HelperCommand::not_absolute;
    return command;
}

std::vector<std::string> helper_environment() {
    std::vector<std::string> env;
    for (auto& entry : current_environment()) {
        if (entry.rfind("NOTIFY_SOCKET=", 0) != 0) env.push_back(std::move(entry));
    }
    return env;
}

}  // namespace platform
