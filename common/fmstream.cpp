/*
 * A buffered file stream over a POSIX descriptor: buffered_stream does the buffering and calls
 * raw_read, raw_write and raw_bytes_left, which work on fd_. open reports failure by returning -1
 * and keeping the error text in last_error_; later I/O failures throw stream_exception with the
 * errno text and the path. Seek, truncate and sync flush pending writes first, and seek also drops
 * the read-ahead, so the descriptor's position and the reader agree.
 */
#include "common/fmstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/file.h"

namespace {

// O_CLOEXEC is always set. read_write, or read together with write, gives O_RDWR; write alone
// gives O_WRONLY; anything else, including no flags, gives O_RDONLY.
int to_posix_flags(open_flags flags) {
    int result = O_CLOEXEC;
    if (has_flag(flags, open_flags::read_write) ||
        (has_flag(flags, open_flags::read) && has_flag(flags, open_flags::write)))
        result |= O_RDWR;
    else if (has_flag(flags, open_flags::write))
        result |= O_WRONLY;
    else
        result |= O_RDONLY;
    if (has_flag(flags, open_flags::create)) result |= O_CREAT;
    if (has_flag(flags, open_flags::exclusive)) result |= O_EXCL;
    if (has_flag(flags, open_flags::truncate)) result |= O_TRUNC;
    if (has_flag(flags, open_flags::no_follow)) result |= O_NOFOLLOW;
    return result;
}

int to_whence(seek_origin origin) {
    switch (origin) {
        case seek_origin::start:
            return SEEK_SET;
        case seek_origin::current:
            return SEEK_CUR;
        case seek_origin::end:
            return SEEK_END;
    }
    // An origin outside the enumeration counts from the start.
    return SEEK_SET;
}

}  // namespace

fmstream::fmstream() : buffered_stream(buffer_size) {}

// Closes the descriptor without flushing or reporting errors; close() does both.
fmstream::~fmstream() {
    if (fd_ >= 0) ::close(fd_);
}

// Any previous descriptor is closed and the buffer discarded before the new open. On failure the
// stream stays closed and returns -1 with last_error_ set; on success last_error_ is cleared.
int fmstream::open(const std::string& path, open_flags flags, mode_t mode) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    discard();
    const int fd = platform::open_file(path, to_posix_flags(flags), mode).release();
    if (fd < 0) {
        last_error_ = platform::error_text(errno, path);
        return -1;
    }
    fd_ = fd;
    path_ = path;
    last_error_.clear();
    return 0;
}

void fmstream::fail(int err, const char* operation) const {
    throw stream_exception(platform::error_text(err, std::string(operation) + " " + path_));
}

// A closed stream returns 0 at once. When the flush throws, the descriptor is still closed before
// the exception propagates.
int fmstream::close() {
    if (fd_ < 0) return 0;
    int flush_error = 0;
    try {
        flush();
    } catch (const stream_exception&) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    // The descriptor is released even when close reports an error; it must not be retried.
    if (::close(fd_) != 0) flush_error = errno;
    fd_ = -1;
    discard();
    // EINTR from close is ignored because the descriptor is released either way.
    if (flush_error != 0 && flush_error != EINTR) fail(flush_error, "close");
    return 0;
}

// A closed stream reads as end of input.
int fmstream::raw_read(void* destination, int count) {
    if (fd_ < 0) return 0;
    const ssize_t n = platform::read_some(fd_, destination, static_cast<size_t>(count));
    if (n < 0) fail(errno, "read");
    return static_cast<int>(n);
}

// Retries on EINTR; a write that accepts 0 bytes throws with ENOSPC instead of returning 0.
int fmstream::raw_write(const void* source, int count) {
    if (fd_ < 0) throw stream_exception("write to a file stream that is not open");
    ssize_t n;
    do {
        n = ::write(fd_, source, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail(errno, "write");
    if (n == 0) fail(ENOSPC, "write");
    return static_cast<int>(n);
}

// A closed stream has 0 bytes left; a non-regular file or a failing lseek or fstat gives an empty
// result, and a position past the end gives 0.
std::optional<uint64_t> fmstream::raw_bytes_left() {
    if (fd_ < 0) return 0;
    struct stat st {};
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
}

// The descriptor runs ahead by the read-ahead: at offset 8192 with 100 unread buffered bytes, the
// reader is at 8092.
int64_t fmstream::reader_position() {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) fail(errno, "seek in");
    return static_cast<int64_t>(at) - buffered_input();
}

// Returns the new absolute offset from the start of the file.
int64_t fmstream::seek(int64_t offset, seek_origin origin) {
    if (fd_ < 0) throw stream_exception("seek in a file stream that is not open");
    flush();
    if (origin == seek_origin::current) {
        // The device is ahead of the reader by the read-ahead; count from where the reader is.
        offset += reader_position();
        origin = seek_origin::start;
    }
    discard();
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), to_whence(origin));
    if (at < 0) fail(errno, "seek in");
    return at;
}

// Cuts the file at the reader's or writer's current position, after seek has flushed pending
// writes.
void fmstream::truncate() {
    if (fd_ < 0) throw stream_exception("truncate a file stream that is not open");
    // Puts the device where the reader or writer is, so later writes continue at the cut.
    const int64_t at = seek(0, seek_origin::current);
    int result;
    do {
        result = ::ftruncate(fd_, static_cast<off_t>(at));
    } while (result != 0 && errno == EINTR);
    if (result != 0) fail(errno, "truncate");
}

// Pending writes are flushed before the file is synced, so they are included; a non-zero error
// from sync_file throws.
void fmstream::sync() {
    if (fd_ < 0) throw stream_exception("sync a file stream that is not open");
    flush();
    if (const int err = platform::sync_file(fd_)) fail(err, "sync");
}
