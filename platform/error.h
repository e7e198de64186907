// The one place where the platform layer turns an errno value into text.
#pragma once

#include <string>

namespace platform {

/// The system's message for an errno value, e.g. "Connection refused". Thread-safe.
std::string error_text(int err);

/// "<context>: <message>" for an errno value; the context usually names the file or address.
std::string error_text(int err, const std::string& context);

/// Throws std::system_error carrying err and the text "<context>: <message>".
[[noreturn]] void throw_error(int err, const std::string& context);

}  // namespace platform
