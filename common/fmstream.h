// The buffered stream over a file descriptor; the server writes its database file through one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/mstream.h"

/// How fmstream::open opens a file; combine with |. Every file is opened close-on-exec.
enum class open_flags : unsigned {
    read = 1u << 0,        ///< reading only
    write = 1u << 1,       ///< writing only
    read_write = 1u << 2,  ///< reading and writing
    create = 1u << 3,      ///< create the file when it is missing
    exclusive = 1u << 4,   ///< with create: fail when the file exists
    truncate = 1u << 5,    ///< empty the file on open
    no_follow = 1u << 6,   ///< fail when the last path component is a symbolic link
};

constexpr open_flags operator|(open_flags a, open_flags b) {
    return static_cast<open_flags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(open_flags set, open_flags flag) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

/// Where fmstream::seek counts from.
enum class seek_origin { start, current, end };

/// A buffered_stream on a file descriptor with a 204800-byte buffer. Failures of the device are
/// reported, never dropped: a failed write, flush, seek, truncate, sync or close throws
/// stream_exception with the file name and the system's message, so that a save can tell it
/// failed. Reading past the end of the file throws stream_exception too. Used by one thread.
class fmstream final : public buffered_stream {
  public:
    static constexpr int buffer_size = 204800;

    /// No open file yet.
    fmstream();
    /// Closes the descriptor if still open, WITHOUT flushing: call close() to keep pending
    /// output.
    ~fmstream() override;

    /// Opens path with the given flags; mode gives the permissions of a created file. Returns
    /// 0 on success, -1 on failure (last_error() then says why); a file already open is closed
    /// first. The buffer is emptied.
    int open(const std::string& path, open_flags flags, mode_t mode = 0600);
    /// True while a file is open.
    bool is_open() const { return fd_ >= 0; }
    /// The text of the last failed open, empty after a successful one.
    const std::string& last_error() const { return last_error_; }

    /// Flushes, then closes the descriptor; returns 0. Throws stream_exception when the flush
    /// or the close fails (the descriptor is released either way). Without an open file it does
    /// nothing.
    int close() override;

    /// Moves the file position; returns the new offset from the start. Pending output is written
    /// first and read-ahead is dropped, and current counts from the position the reader has
    /// reached, so the buffer can never write to or read from the wrong place.
    int64_t seek(int64_t offset, seek_origin origin);
    /// Cuts the file at the current position (pending output is written first), so a new image
    /// shorter than the old one leaves no old bytes behind.
    void truncate();
    /// Writes pending output and forces the file's contents to the disk (fsync).
    void sync();

    /// The open descriptor, or -1.
    int fd() const { return fd_; }

  protected:
    int raw_read(void* destination, int count) override;
    int raw_write(const void* source, int count) override;
    std::optional<uint64_t> raw_bytes_left() override;

  private:
    [[noreturn]] void fail(int err, const char* operation) const;
    int64_t reader_position();

    int fd_ = -1;
    std::string path_;
    std::string last_error_;
};
