#include "platform/error.h"

#include <cstring>
#include <system_error>

namespace platform {

std::string error_text(int err) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not point into buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return text ? std::string(text) : "error " + std::to_string(err);
}

std::string error_text(int err, const std::string& context) {
    return context + ": " + error_text(err);
}

void throw_error(int err, const std::string& context) {
    // system_error appends ": <message>" to the text it is given.
    throw std::system_error(err, std::generic_category(), context);
}

}  // namespace platform
