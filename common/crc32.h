// Checksums of byte buffers and of program files. A program record keeps the checksum of its
// executable so that the process scan can recognise copies of it under other paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

/// The start value of every file checksum.
inline constexpr uint32_t file_crc32_seed = 0xDEADBEEFu;

/// The checksum value that stands for "identity unknown": what file_crc32 gives for a file that
/// cannot be opened or read. Nothing may be recognised by this value.
inline constexpr uint32_t unknown_checksum = 0;

/// The standard CRC-32 (reflected polynomial 0xEDB88320, as in zlib and PNG) continued from
/// start: crc32_buffer(0, "123456789", 9) is 0xCBF43926, and a length of 0 returns start.
/// Checksumming a buffer in pieces, each continued from the previous result, gives the same
/// value as checksumming it whole.
uint32_t crc32_buffer(uint32_t start, const void* data, size_t length);

/// The checksum of a file's content as an old text-mode read delivered it: the bytes before the
/// first 0x1A byte, with every CR that is directly followed by LF left out, checksummed with
/// crc32_buffer from file_crc32_seed. An empty file gives 0xDEADBEEF. Only regular files are
/// read (a FIFO or a device is never opened for reading, so the call never blocks on one).
/// Returns std::nullopt when the file is missing, not a regular file, or cannot be read whole.
std::optional<uint32_t> try_file_crc32(const std::string& path);

/// The same checksum over what is left to read of an open regular file, which the caller has
/// checked to be one; std::nullopt when it cannot be read whole.
std::optional<uint32_t> try_fd_crc32(int fd);

/// try_file_crc32 with unknown_checksum (0) in place of std::nullopt; the value that program
/// records store.
uint32_t file_crc32(const std::string& path);
