#include "server/core/sample_plan.h"

#include <algorithm>
#include <random>

#include "common/crc32.h"
#include "platform/file.h"

namespace {

// SplitMix64's finaliser: every bit of the input moves every bit of the output, so offsets
// drawn for one size tell nothing of those of another.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

}  // namespace

sample_plan sample_plan::drawn() {
    std::random_device source;
    const std::uint64_t seed = (std::uint64_t{source()} << 32) ^ source();
    return sample_plan(seed);
}

std::vector<sample_plan::range> sample_plan::ranges(std::uint64_t size) const {
    std::vector<range> out;
    if (size <= whole_file_bytes) return out;
    out.reserve(blocks);
    // One block in each sixteenth: no stretch of the file a sixteenth long goes unsampled, so a
    // file that holds the game's bytes only here and there differs somewhere.
    const std::uint64_t share = size / blocks;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint64_t room = share - block_bytes + 1;
        const std::uint64_t within = mix(seed_ ^ mix(size) ^ mix(i)) % room;
        out.push_back({i * share + within, block_bytes});
    }
    return out;
}

void sample_digest::feed(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const std::uint64_t end = offset + bytes.size();
    while (next_ < ranges_.size()) {
        const sample_plan::range& r = ranges_[next_];
        const std::uint64_t from = std::max(r.offset, offset);
        const std::uint64_t to = std::min(r.offset + r.length, end);
        if (from >= to) {
            if (r.offset >= end) return;
            ++next_;  // only where bytes are skipped, which no read from the first byte on does
            continue;
        }
        value_ = crc32_buffer(value_, bytes.data() + (from - offset), to - from);
        if (to < r.offset + r.length) return;
        ++next_;
    }
}

bool sample_digest::read(int fd, std::span<std::uint8_t> block) {
    for (const sample_plan::range& r : ranges_) {
        if (block.size() < r.length) return false;
        std::uint64_t got = 0;
        while (got < r.length) {
            // Past the page cache: a file's owner who could see which of its pages the server
            // brought in would learn where the blocks lie.
            const ssize_t n = platform::read_without_trace(fd, block.data() + got, r.length - got,
                                                           r.offset + got);
            if (n <= 0) return false;
            got += static_cast<std::uint64_t>(n);
        }
        feed(r.offset, block.first(r.length));
    }
    return true;
}

std::uint64_t sample_digest::sampled_bytes() const {
    std::uint64_t total = 0;
    for (const sample_plan::range& r : ranges_) total += r.length;
    return total;
}
