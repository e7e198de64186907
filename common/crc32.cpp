#include "common/crc32.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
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

std::optional<uint32_t> try_file_crc32(const std::string& path) {
    // Anything that is not a regular file is refused before a single byte is read.
    const platform::UniqueFd fd = platform::open_regular_file(path);
    if (!fd.valid()) return std::nullopt;
    return try_fd_crc32(fd.get());
}

std::optional<uint32_t> try_fd_crc32(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
    std::vector<uint8_t> block(file_crc32_block_bytes);
    file_crc32_progress progress(static_cast<uint64_t>(st.st_size));
    while (progress.advance(fd, block) == file_crc32_progress::state::reading) {
    }
    return progress.checksum();
}

file_crc32_progress::state file_crc32_progress::advance(int fd, std::span<uint8_t> block) {
    if (state_ != state::reading) return state_;
    if (block.empty()) return state_ = state::failed;
    // Up to the end the caller expects, then one byte more to see that the file ends there.
    const size_t want = offset_ < size_
                            ? static_cast<size_t>(std::min<uint64_t>(block.size(), size_ - offset_))
                            : 1;
    const ssize_t n = platform::read_at(fd, block.data(), want, offset_);
    if (n < 0) return state_ = state::failed;
    // The end must come exactly at the size: a file that shrank or grew since is no longer the
    // file of that size.
    if (n == 0) return state_ = offset_ == size_ ? state::done : state::failed;
    if (offset_ >= size_) return state_ = state::failed;
    value_ = crc32_buffer(value_, block.data(), static_cast<size_t>(n));
    offset_ += static_cast<uint64_t>(n);
    return state_;
}

std::optional<uint32_t> file_crc32_progress::checksum() const {
    if (state_ != state::done) return std::nullopt;
    return value_;
}

uint32_t file_crc32(const std::string& path) {
    return try_file_crc32(path).value_or(unknown_checksum);
}

std::optional<uint32_t> try_fd_text_crc32(int fd, uint64_t size) {
    std::vector<uint8_t> block(file_crc32_block_bytes);
    uint32_t value = file_crc32_seed;
    // A CR that ended the block before: left out when the next byte read is LF.
    bool held_cr = false;
    for (uint64_t offset = 0; offset < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - offset));
        const ssize_t n = platform::read_at(fd, block.data(), want, offset);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        offset += static_cast<uint64_t>(n);
        const uint8_t* bytes = block.data();
        const auto* mark =
            static_cast<const uint8_t*>(std::memchr(bytes, 0x1A, static_cast<size_t>(n)));
        const size_t end = mark != nullptr ? static_cast<size_t>(mark - bytes) : size_t(n);
        if (held_cr && (end == 0 || bytes[0] != '\n')) value = crc32_buffer(value, "\r", 1);
        held_cr = false;
        size_t from = 0;
        for (size_t i = 0; i < end; ++i) {
            if (bytes[i] != '\r') continue;
            if (i + 1 < end && bytes[i + 1] == '\n') {
                value = crc32_buffer(value, bytes + from, i - from);
                from = i + 1;
            } else if (i + 1 == end && mark == nullptr) {
                // Its next byte is in the next block.
                value = crc32_buffer(value, bytes + from, i - from);
                from = end;
                held_cr = true;
            }
        }
        value = crc32_buffer(value, bytes + from, end - from);
        if (mark != nullptr) return value;
    }
    if (held_cr) value = crc32_buffer(value, "\r", 1);
    return value;
}
