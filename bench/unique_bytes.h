// Contents for the benchmarks' big files that no other file on the machine holds, so that a
// program made of them is recognised only by its own copies.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>

namespace bench {

/// Writes `bytes` bytes to `out`, each MiB beginning with this process's id and its own place;
/// the rest is filler.
inline void write_unique_bytes(std::ostream& out, std::uint64_t bytes) {
    std::string block(1 << 20, '#');
    for (std::uint64_t at = 0; at < bytes; at += block.size()) {
        const std::string mark =
            "pladorn-bench " + std::to_string(::getpid()) + " at " + std::to_string(at) + "\n";
        block.replace(0, mark.size(), mark);
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - at)));
    }
}

}  // namespace bench
