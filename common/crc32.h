// Checksums of byte buffers and of program files. A program record keeps the checksum of its
// executable so that the process scan can recognise copies of it under other paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

/// The start value of every file checksum.
inline constexpr uint32_t file_crc32_seed = 0xDEADBEEFu;

/// The checksum value that stands for "identity unknown": what file_crc32 gives for a file that
/// cannot be opened or read. Nothing may be recognised by this value.
inline constexpr uint32_t unknown_checksum = 0;

/// The size of the blocks a file checksum reads when it brings its own buffer.
inline constexpr size_t file_crc32_block_bytes = 65536;

/// The standard CRC-32 (reflected polynomial 0xEDB88320, as in zlib and PNG) continued from
/// start: crc32_buffer(0, "123456789", 9) is 0xCBF43926, and a length of 0 returns start.
/// Checksumming a buffer in pieces, each continued from the previous result, gives the same
/// value as checksumming it whole.
uint32_t crc32_buffer(uint32_t start, const void* data, size_t length);

/// The checksum of a file: every byte of it, as stored, checksummed with crc32_buffer from
/// file_crc32_seed, so two files have one checksum only when their bytes agree (short of a CRC
/// collision). An empty file gives 0xDEADBEEF. Only regular files are read (a FIFO or a device
/// is never opened for reading, so the call never blocks on one). Returns std::nullopt when the
/// file is missing, not a regular file, or cannot be read whole.
std::optional<uint32_t> try_file_crc32(const std::string& path);

/// The same checksum of an open regular file, which the caller has checked to be one: the whole
/// file from its first byte, whatever the descriptor's position (which is left as it was), as
/// long as fstat says when the read begins. std::nullopt when it cannot be read whole.
std::optional<uint32_t> try_fd_crc32(int fd);

/// The same checksum taken a block at a time, so that a reader can stop between blocks or share
/// its time among files: over an open regular file that is `size` bytes long (as the caller
/// took it), read from its first byte. The caller keeps the descriptor open meanwhile.
class file_crc32_progress {
  public:
    enum class state { reading, done, failed };

    explicit file_crc32_progress(uint64_t size) : size_(size) {}

    /// Reads and checksums the next piece of `fd` through `block` (not empty; lent by the
    /// caller, so that a reader of many files keeps one buffer). `reading` while the file's end
    /// is still to be seen; `done` once it ended after exactly `size` bytes; `failed` when a
    /// read fails or the file does not end there (it changed since its size was taken, so its
    /// checksum would belong to no size). Of what lies past `size`, one byte at most is read.
    /// An empty block fails. Once done or failed, further calls change nothing.
    state advance(int fd, std::span<uint8_t> block);

    /// The file's checksum once done; std::nullopt before, and after a failure: never the
    /// checksum of a part.
    std::optional<uint32_t> checksum() const;

    uint64_t size() const { return size_; }
    /// The bytes checksummed so far: the file's first `offset()` bytes.
    uint64_t offset() const { return offset_; }

  private:
    uint64_t size_;
    uint64_t offset_ = 0;               // the bytes checksummed so far
    uint32_t value_ = file_crc32_seed;  // their checksum
    state state_ = state::reading;
};

/// try_file_crc32 with unknown_checksum (0) in place of std::nullopt; the value that program
/// records store.
uint32_t file_crc32(const std::string& path);

/// The checksum that program records of the older identity method hold, over an open regular
/// file from its first byte: crc32_buffer from file_crc32_seed over the bytes before the file's
/// first 0x1A (all of them when there is none), each CR (0x0D) immediately followed by LF (0x0A)
/// left out, as a text-mode read delivered them. Reads no more than the first `size` bytes (the
/// size the caller took); std::nullopt when a read fails.
std::optional<uint32_t> try_fd_text_crc32(int fd, uint64_t size);
