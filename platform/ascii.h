#pragma once

#include <string>
#include <string_view>

namespace platform {

/// A copy of the text with the ASCII capitals A to Z made small; every other byte, including
/// every byte from 0x80 up, stays as it is. Windows compares registry names, file paths and
/// login names this way.
std::string ascii_lower(std::string_view text);

}  // namespace platform
