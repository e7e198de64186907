/*
 * Lowercases only ASCII capitals, byte by byte, leaving all other bytes unchanged.
 */
#include "platform/ascii.h"

namespace platform {

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

}  // namespace platform
