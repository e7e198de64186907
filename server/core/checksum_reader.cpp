#include "server/core/checksum_reader.h"

#include <utility>

namespace {

// The blocks a queued file is read for in one turn: 1 MiB, about a millisecond of zlib's crc32,
// so that turns are cheap to take and a small file's result comes soon after a huge file's
// turn.
constexpr int k_blocks_per_turn = 16;

}  // namespace

checksum_reader::checksum_reader(std::uint64_t read_at_once_bytes)
    : read_at_once_bytes_(read_at_once_bytes),
      caller_block_(file_crc32_block_bytes),
      reader_block_(file_crc32_block_bytes) {}

checksum_reader::~checksum_reader() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        drop_reading_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // jobs_ goes with the object, closing the files still queued.
}

checksum_reader::ticket checksum_reader::start(platform::UniqueFd fd, std::uint64_t size) {
    const ticket t = next_ticket_++;
    job j(size);
    if (!fd.valid() || size <= read_at_once_bytes_) {
        if (fd.valid()) {
            while (j.progress.advance(fd.get(), caller_block_) ==
                   file_crc32_progress::state::reading) {
            }
        }
        j.value = j.progress.checksum();
        j.done = true;
    } else {
        j.fd = std::move(fd);
    }
    const bool queued = !j.done;
    // Started before the job is queued, so that a thread that cannot start leaves no job behind.
    if (queued && !thread_.joinable()) thread_ = std::thread([this] { run(); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.emplace(t, std::move(j));
        if (queued) ++queued_;
    }
    if (queued) wake_.notify_one();
    return t;
}

std::optional<checksum_reader::result> checksum_reader::take(ticket t) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = jobs_.find(t);
    if (it == jobs_.end()) return result{};
    if (!it->second.done) return std::nullopt;
    const result value = it->second.value;
    jobs_.erase(it);
    return value;
}

void checksum_reader::cancel(ticket t) {
    platform::UniqueFd unread;  // closed once the lock is let go
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = jobs_.find(t);
    if (it == jobs_.end()) return;
    if (it->second.fd.valid()) {
        unread = std::move(it->second.fd);
        --queued_;
    }
    if (reading_ == t) drop_reading_ = true;
    jobs_.erase(it);
}

std::size_t checksum_reader::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

void checksum_reader::run() {
    using state = file_crc32_progress::state;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || queued_ > 0; });
        if (stop_) return;
        // The next queued file after the one that had the latest turn, round to the first.
        auto it = jobs_.upper_bound(last_turn_);
        while (it != jobs_.end() && !it->second.fd.valid()) ++it;
        if (it == jobs_.end()) {
            it = jobs_.begin();
            while (!it->second.fd.valid()) ++it;
        }
        const ticket t = it->first;
        platform::UniqueFd fd = std::move(it->second.fd);
        file_crc32_progress progress = it->second.progress;
        --queued_;
        reading_ = last_turn_ = t;
        drop_reading_ = false;
        lock.unlock();

        state s = state::reading;
        for (int i = 0; i < k_blocks_per_turn && s == state::reading && !drop_reading_; ++i)
            s = progress.advance(fd.get(), reader_block_);
        if (s != state::reading) fd = platform::UniqueFd();

        lock.lock();
        reading_ = 0;
        const auto found = jobs_.find(t);
        if (found == jobs_.end()) {
            // Cancelled meanwhile: its result goes, and its file is closed outside the lock.
            lock.unlock();
            fd = platform::UniqueFd();
            lock.lock();
        } else if (s == state::reading) {
            found->second.fd = std::move(fd);
            found->second.progress = progress;
            ++queued_;
        } else {
            found->second.done = true;
            found->second.value = progress.checksum();
        }
    }
}
