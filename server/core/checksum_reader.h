#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/crc32.h"
#include "platform/file.h"

// Reads the checksums of open files (file_crc32_progress of common/crc32.h) on a thread of its
// own, so that the main cycle, which hands the files in and polls for their results, never reads
// a big file itself: a file of up to `read_at_once_bytes` is read at once by the caller, a larger
// one is queued for the reader's thread. That thread takes the queued files in turns of 1 MiB
// each, in the order they came, so that a huge file (a sparse one of terabytes costs its owner
// nothing) does not hold up the others: a file's result is ready after its own size's worth of
// turns, whatever else is queued. Memory stays bounded: one 64 KiB block for each of the two
// threads, and one entry for each ticket that is neither taken nor cancelled (the caller hands
// in at most one file for each running file).
//
// Every member function is called by one thread, the caller's (the main cycle); the reader's
// thread starts with the first file queued and is stopped and joined by the destructor. A read
// that the kernel never returns from (a hung network file system) holds the reader's thread, and
// the destructor waits for it; the other files wait too.
class checksum_reader {
  public:
    using ticket = std::uint64_t;
    // A file's checksum, or std::nullopt when it could not be read whole.
    using result = std::optional<std::uint32_t>;

    // The default keeps what the caller reads at once to one block: zlib's crc32 takes about a
    // millisecond for each MiB (bench/checksum_bench.cpp), far more than a main-cycle pass may
    // spend, while the reader's thread has a file of a few MiB ready by the next pass.
    explicit checksum_reader(std::uint64_t read_at_once_bytes = 64u << 10);
    // Closes the queued files unread, stops a read in progress at its next block, and joins the
    // reader's thread.
    ~checksum_reader();
    checksum_reader(const checksum_reader&) = delete;
    checksum_reader& operator=(const checksum_reader&) = delete;

    // Takes an open regular file whose size the caller has taken (`size`; a file that turns out
    // to have another size is unreadable, since its checksum would belong to no size) and
    // returns the ticket of its checksum. A file of up to read_at_once_bytes is read before this
    // returns, and its result is ready for `take` at once; a larger one is queued. An invalid
    // descriptor gives an unreadable result at once. The descriptor is closed once the file is
    // read or cancelled.
    ticket start(platform::UniqueFd fd, std::uint64_t size);

    // std::nullopt while the file waits or is read; then its result, which this call hands over
    // and forgets. A ticket that was taken, cancelled or never given reads as unreadable, so
    // that no caller waits on it for ever. Test the outer level with has_value() or against
    // std::nullopt: a bare result compared with this value is taken for the outer level.
    std::optional<result> take(ticket t);

    // Forgets a ticket whose result is no longer wanted: a file waiting for its turn is closed
    // unread, a read in progress stops at its next block. A ticket that is not pending is
    // ignored.
    void cancel(ticket t);

    // How many tickets are neither taken nor cancelled.
    std::size_t pending() const;

  private:
    struct job {
        explicit job(std::uint64_t size) : progress(size) {}
        platform::UniqueFd fd;  // while the file waits for its turn; none during one, and after
        file_crc32_progress progress;
        bool done = false;
        result value;  // once done
    };

    void run();

    const std::uint64_t read_at_once_bytes_;
    std::vector<std::uint8_t> caller_block_;  // the caller's thread only
    std::vector<std::uint8_t> reader_block_;  // the reader's thread only
    ticket next_ticket_ = 1;                  // the caller's thread only

    mutable std::mutex mutex_;
    std::condition_variable wake_;            // a file queued, or the stop
    std::map<ticket, job> jobs_;              // guarded by mutex_; in the order they came
    std::size_t queued_ = 0;                  // guarded by mutex_; the jobs_ that hold their fd
    ticket reading_ = 0;                      // guarded by mutex_; the job having its turn, or 0
    ticket last_turn_ = 0;                    // guarded by mutex_; the job that had the latest
    bool stop_ = false;                       // guarded by mutex_
    std::atomic<bool> drop_reading_ = false;  // set under mutex_; polled between blocks
    std::thread thread_;                      // the caller's thread only; started by `start`
};
