#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/crc32.h"
#include "platform/file.h"
#include "server/core/sample_plan.h"

// Reads the checksums of files (file_crc32_progress of common/crc32.h), and the digests of their
// sampled blocks (sample_plan.h), on threads of its own, so that its caller, which hands the files
// in and polls for their results, never reads a file itself: no read that hangs can hold it. A
// file of up to `read_at_once_bytes` is read first, and its caller waits a little for it (see
// `start`). A whole read may be asked for only where the file's sampled blocks give a digest:
// those blocks are read first, a few small reads ahead of every whole read, and a file that
// differs there is not read whole. The whole reads take turns of 1 MiB each, in the order they
// came, so that a huge file (a sparse one of terabytes costs its owner nothing) does not hold up
// the others: a file's result is ready after its own size's worth of turns, whatever else is
// queued. A file handed in by the way to open it holds no descriptor while it waits: it is opened
// for each of its turns and closed after it. Memory stays bounded: one 64 KiB block for each
// reader thread, and one entry for each ticket that is neither taken nor cancelled, of which the
// caller keeps at most `max_waiting` waiting (`full`).
//
// The caller may be any thread, one at a time (the main cycle, or a command thread, under the
// server's global mutex). A read (or open) that the kernel does not return from (a hung network
// file system) holds only its own file: after `stuck_after` the caller's next call hands the
// other files to a new reader thread (a few such threads at most; the log says so once), no file
// of the same file system has a turn until that read returns, and the destructor waits that long
// at most for the reader threads, leaving a thread still held in the kernel to the process's
// exit. Such a thread shares only the state it reads from, never the reader itself.
class checksum_reader {
  public:
    using ticket = std::uint64_t;
    // What a read found. A whole read gives the checksum of every byte and the digest of its
    // sampled blocks, both of the same bytes as they passed, so they never disagree; a file whose
    // sampled blocks did not give the digest asked for gives that digest alone. Nothing where
    // the file could not be read.
    struct result {
        std::optional<std::uint32_t> checksum;
        std::optional<std::uint32_t> sample;
        // False where the file, handed in by the way to open it, could not be opened (the process
        // ended, or its file is out of reach): it may yet be read another way.
        bool opened = true;
        bool operator==(const result&) const = default;
    };

    // The default keeps what the caller waits for to one block: zlib's crc32 takes about a
    // millisecond for each MiB (bench/checksum_bench.cpp), far more than a main-cycle pass may
    // spend, while a reader thread has a file of a few MiB ready by the next pass. The blocks
    // are sampled where `plan` says, the server's plan drawn at random by default. Each waiting
    // file costs an entry of a few hundred bytes, and no descriptor where it is handed in by the
    // way to open it; `max_waiting` of them make the reader `full`.
    explicit checksum_reader(std::uint64_t read_at_once_bytes = 64u << 10,
                             std::chrono::milliseconds stuck_after = std::chrono::seconds(2),
                             sample_plan plan = sample_plan::drawn(),
                             std::size_t max_waiting = 256);
    // Closes the queued files unread, stops the reads in progress at their next block, and joins
    // the reader threads, but for one that a read holds for longer than `stuck_after`.
    ~checksum_reader();
    checksum_reader(const checksum_reader&) = delete;
    checksum_reader& operator=(const checksum_reader&) = delete;

    // Takes an open regular file whose size the caller has taken (`size`; a file that turns out
    // to have another size is unreadable, since its checksum would belong to no size) and
    // returns the ticket of its whole read. With `only_if_sample`, the file's sampled blocks are
    // read first, ahead of every whole read, and the file is read whole only where they give
    // that digest (`agreed` tells when they did); a file without sampled blocks is read whole.
    // A file of up to read_at_once_bytes is read ahead of every other, and this waits for its
    // result up to a quarter of a second, so that it is mostly ready for `take` at once; after a
    // wait that ran out, or while a read is stuck, it waits no more for a second. An invalid
    // descriptor gives an unreadable result at once. The descriptor is closed once the file is
    // read or cancelled.
    ticket start(platform::UniqueFd fd, std::uint64_t size,
                 std::optional<std::uint32_t> only_if_sample = std::nullopt);
    // The same for a file that `open` opens (on a reader thread, for each of its turns: it must
    // give the same file each time, or none), on the file system `device` (0: unknown), so that
    // a file waiting holds no descriptor. A file that `open` fails to open has a result that
    // says so (`result::opened`).
    using opener = std::function<platform::UniqueFd()>;
    ticket start(opener open, std::uint64_t device, std::uint64_t size,
                 std::optional<std::uint32_t> only_if_sample = std::nullopt);
    // True while max_waiting files wait for a turn: the caller starts no more meanwhile.
    bool full() const;

    // std::nullopt while the file waits or is read; then its result, which this call hands over
    // and forgets. A ticket that was taken, cancelled or never given reads as unreadable, so
    // that no caller waits on it for ever.
    std::optional<result> take(ticket t);
    // True while the file's whole read goes on after its sampled blocks gave the digest asked
    // for.
    bool agreed(ticket t) const;

    // Forgets a ticket whose result is no longer wanted: a file waiting for its turn is closed
    // unread, a read in progress stops at its next block. A ticket that is not pending is
    // ignored.
    void cancel(ticket t);

    // The plan by which the files started from now on are sampled; the caller's thread only.
    // The core takes its plan from the database before it starts any read, so that the digests
    // kept there compare with those read.
    const sample_plan& plan() const { return plan_; }
    void use_plan(const sample_plan& plan) { plan_ = plan; }

    // How many tickets are neither taken nor cancelled.
    std::size_t pending() const;
    // The bytes read so far for every ticket, by the caller and the reader threads alike.
    std::uint64_t bytes_read() const;
    // The reader threads held by a read for longer than `stuck_after` that have not returned.
    std::size_t stuck_threads() const;

  private:
    struct job;
    struct worker;
    struct shared;

    ticket start_job(job j, bool at_once);
    // Marks the reader threads held too long as stuck, joins those that left, and starts a
    // reader thread where files wait and none is free to read them. The caller's thread only.
    void look_after_threads();
    static void run(std::shared_ptr<shared> state, worker* self);

    const std::uint64_t read_at_once_bytes_;
    const std::chrono::milliseconds stuck_after_;
    sample_plan plan_;  // the caller's thread only; each job keeps its own digest of it
    const std::size_t max_waiting_;
    ticket next_ticket_ = 1;                               // the caller's thread only
    bool stuck_logged_ = false;                            // the caller's thread only
    bool limit_logged_ = false;                            // the caller's thread only
    std::chrono::steady_clock::time_point no_wait_until_;  // the caller's thread only
    // What the reader threads share, kept alive by each of them: a thread that a read holds
    // past the reader's life still owns it.
    std::shared_ptr<shared> state_;
    // The reader threads, by their worker record; the caller's thread only.
    std::vector<std::pair<worker*, std::thread>> threads_;
};
