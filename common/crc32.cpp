#include "common/crc32.h"

#include <zlib.h>

#include <climits>
#include <vector>

#include "platform/file.h"

uint32_t crc32_buffer(uint32_t start, const void* data, size_t length) {
    // zlib's crc32 already complements the register on entry and exit, which is exactly the
    // continuation rule we need; it takes at most UINT_MAX bytes per call.
    uLong crc = start;
    const auto* bytes = static_cast<const Bytef*>(data);
    while (length > 0) {
        const uInt piece = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
        crc = crc32(crc, bytes, piece);
        bytes += piece;
        length -= piece;
    }
    return static_cast<uint32_t>(crc);
}

namespace {

constexpr size_t block_bytes = 65536;
constexpr uint8_t end_of_text = 0x1A;
constexpr uint8_t carriage_return = 0x0D;
constexpr uint8_t line_feed = 0x0A;

// Turns raw file bytes into what a text-mode read delivers, since the checksums kept in every
// database were taken over that: everything before the first 0x1A, with each CR that is
// directly followed by LF dropped. A CR at the end of a block is held back until the next byte
// shows whether an LF follows.
class text_mode_filter {
  public:
    // Appends the delivered bytes of one block to out; returns false once 0x1A has been seen.
    bool feed(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = data[i];
            if (b == end_of_text) {
                finish(out);
                return false;
            }
            if (held_cr_) {
                held_cr_ = false;
                if (b != line_feed) out.push_back(carriage_return);
            }
            if (b == carriage_return) {
                held_cr_ = true;
            } else {
                out.push_back(b);
            }
        }
        return true;
    }
    // A CR held at the end of the content is delivered as it stands.
    void finish(std::vector<uint8_t>& out) {
        if (held_cr_) out.push_back(carriage_return);
        held_cr_ = false;
    }

  private:
    bool held_cr_ = false;
};

}  // namespace

std::optional<uint32_t> try_file_crc32(const std::string& path) {
    // Anything that is not a regular file is refused before a single byte is read.
    const platform::UniqueFd fd = platform::open_regular_file(path);
    if (!fd.valid()) return std::nullopt;
    return try_fd_crc32(fd.get());
}

std::optional<uint32_t> try_fd_crc32(int fd) {
    std::vector<uint8_t> block(block_bytes);
    std::vector<uint8_t> delivered;
    delivered.reserve(block_bytes);
    text_mode_filter filter;
    uint32_t value = file_crc32_seed;
    for (;;) {
        const ssize_t n = platform::read_some(fd, block.data(), block.size());
        if (n < 0) return std::nullopt;  // a partial checksum would be a wrong identity
        delivered.clear();
        bool more = n > 0 && filter.feed(block.data(), static_cast<size_t>(n), delivered);
        if (n == 0) filter.finish(delivered);
        value = crc32_buffer(value, delivered.data(), delivered.size());
        if (!more) break;
    }
    return value;
}

uint32_t file_crc32(const std::string& path) {
    return try_file_crc32(path).value_or(unknown_checksum);
}
