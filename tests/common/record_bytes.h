// Small helpers for the record tests: build expected byte images and round-trip values
// through an in-memory stream.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/mstream.h"

namespace record_bytes {

using bytes = std::vector<uint8_t>;

/// The four little-endian bytes of a 32-bit value.
inline bytes le32(int64_t v) {
    const auto u = static_cast<uint32_t>(v);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

/// The concatenation of the parts.
inline bytes cat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

/// A string's encoding: length, then the bytes.
inline bytes str(const std::string& s) {
    return cat({le32(static_cast<int64_t>(s.size())), bytes(s.begin(), s.end())});
}

/// What writing a value with the given writer produces.
template <class T, class Writer>
bytes encode(const T& value, Writer write) {
    memory_stream m;
    write(m, value);
    return m.bytes();
}

}  // namespace record_bytes
