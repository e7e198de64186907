#include "server/core/checksum_reader.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <span>

#include "server/core/log.h"

namespace {

// The blocks a queued file is read for in one turn: 1 MiB, about a millisecond of zlib's crc32,
// so that turns are cheap to take and a small file's result comes soon after a huge file's
// turn.
constexpr int k_blocks_per_turn = 16;

// The reader threads that reads may hold at once before no new thread replaces one: each costs
// a thread's stack and one block, and a file system that holds this many reads holds the next.
constexpr std::size_t k_max_stuck_threads = 4;

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct checksum_reader::job {
    job(std::uint64_t size, const sample_plan& plan) : progress(size), sample(plan, size) {}
    // The digest the sampled blocks must give before the file is read whole; none once they did,
    // or where none was asked for.
    std::optional<std::uint32_t> only_if_sample;
    bool last = false;             // its whole read has turns only while no other one waits
    platform::UniqueFd fd;         // while the file waits for its turn; none during one, and after
    file_crc32_progress progress;  // a whole read's
    sample_digest sample;
    bool done = false;
    result value;  // once done
};

struct checksum_reader::worker {
    // When its current read began (steady_ns), 0 between reads: written by its thread, looked
    // at by the caller's.
    std::atomic<std::int64_t> reading_since = 0;
    std::atomic<bool> drop = false;  // set under shared::mutex; polled between blocks
    ticket turn = 0;                 // guarded by shared::mutex; the job having its turn, or 0
    bool stuck = false;              // guarded by shared::mutex; leaves once its read returns
    bool gone = false;               // guarded by shared::mutex; touches nothing shared after
};

struct checksum_reader::shared {
    std::mutex mutex;
    std::condition_variable wake;    // a file queued, a thread found stuck, or the stop
    std::condition_variable left;    // a reader thread gone
    std::map<ticket, job> jobs;      // guarded by mutex; in the order they came
    std::size_t queued = 0;          // guarded by mutex; the jobs that hold their fd
    std::size_t queued_samples = 0;  // guarded by mutex; those of them whose blocks come first
    std::size_t queued_last = 0;     // guarded by mutex; those of them whose whole read is last
    ticket last_turn = 0;            // guarded by mutex; the whole read that had the latest turn
    bool stop = false;               // guarded by mutex
    std::list<worker> workers;       // guarded by mutex; one for each reader thread
    std::atomic<std::uint64_t> bytes_read = 0;
};

checksum_reader::checksum_reader(std::uint64_t read_at_once_bytes,
                                 std::chrono::milliseconds stuck_after, sample_plan plan)
    : read_at_once_bytes_(read_at_once_bytes),
      stuck_after_(stuck_after),
      plan_(plan),
      caller_block_(file_crc32_block_bytes),
      state_(std::make_shared<shared>()) {}

checksum_reader::~checksum_reader() {
    std::map<ticket, job> unread;  // closed once the lock is let go
    std::vector<bool> left;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->stop = true;
        for (worker& w : state_->workers) w.drop = true;
        unread.swap(state_->jobs);
        state_->queued = state_->queued_samples = state_->queued_last = 0;
        state_->wake.notify_all();
        // A thread in a read that returns leaves at once; one that a read holds is left to the
        // process's exit, and the stop goes on without it.
        state_->left.wait_for(lock, stuck_after_, [this] {
            for (const worker& w : state_->workers)
                if (!w.gone && !w.stuck) return false;
            return true;
        });
        for (const auto& [w, thread] : threads_) left.push_back(w->gone);
    }
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (left[i]) {
            threads_[i].second.join();
        } else {
            threads_[i].second.detach();
        }
    }
}

checksum_reader::result checksum_reader::read_at_once(job& j) {
    if (!j.fd.valid()) return {};
    using state = file_crc32_progress::state;
    state s = state::reading;
    while (s == state::reading) {
        const std::uint64_t from = j.progress.offset();
        s = j.progress.advance(j.fd.get(), caller_block_);
        const std::uint64_t n = j.progress.offset() - from;
        j.sample.feed(from, std::span<const std::uint8_t>(caller_block_).first(n));
        state_->bytes_read += n;
    }
    if (s != state::done) return {};
    return {j.progress.checksum(), j.sample.value()};
}

checksum_reader::ticket checksum_reader::start(platform::UniqueFd fd, std::uint64_t size,
                                               std::optional<std::uint32_t> only_if_sample,
                                               turn when) {
    const ticket t = next_ticket_++;
    job j(size, plan_);
    j.fd = std::move(fd);
    j.last = when == turn::last;
    // A file read at once, or one without blocks to compare, costs little more read whole than
    // its blocks would.
    const bool at_once = !j.fd.valid() || size <= read_at_once_bytes_;
    if (j.sample.sampled_bytes() > 0) j.only_if_sample = only_if_sample;
    if (at_once) {
        j.value = read_at_once(j);
        j.done = true;
        j.fd = platform::UniqueFd();
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!at_once) {
            ++state_->queued;
            if (j.only_if_sample) ++state_->queued_samples;
            if (j.last && !j.only_if_sample) ++state_->queued_last;
        }
        state_->jobs.emplace(t, std::move(j));
    }
    if (!at_once) {
        try {
            look_after_threads();
        } catch (...) {
            // No thread could start to read it: it is not left waiting for one.
            cancel(t);
            throw;
        }
        state_->wake.notify_one();
    }
    return t;
}

std::optional<checksum_reader::result> checksum_reader::take(ticket t) {
    std::optional<result> value;
    bool waits = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const auto it = state_->jobs.find(t);
        if (it == state_->jobs.end()) return result{};
        if (it->second.done) {
            value = it->second.value;
            state_->jobs.erase(it);
        } else {
            waits = true;
        }
    }
    // A file waited for is where a read that does not return shows.
    if (waits) look_after_threads();
    return value;
}

void checksum_reader::cancel(ticket t) {
    platform::UniqueFd unread;  // closed once the lock is let go
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto it = state_->jobs.find(t);
    if (it == state_->jobs.end()) return;
    if (it->second.fd.valid()) {
        unread = std::move(it->second.fd);
        --state_->queued;
        if (it->second.only_if_sample) {
            --state_->queued_samples;
        } else if (it->second.last) {
            --state_->queued_last;
        }
    }
    for (worker& w : state_->workers)
        if (w.turn == t) w.drop = true;
    state_->jobs.erase(it);
}

std::size_t checksum_reader::pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->jobs.size();
}

std::uint64_t checksum_reader::bytes_read() const {
    return state_->bytes_read.load();
}

std::size_t checksum_reader::stuck_threads() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::size_t stuck = 0;
    for (const worker& w : state_->workers)
        if (w.stuck && !w.gone) ++stuck;
    return stuck;
}

void checksum_reader::look_after_threads() {
    std::vector<std::thread> to_join;
    bool found_stuck = false;
    bool at_limit = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const std::int64_t now = steady_ns();
        const std::int64_t limit =
            std::chrono::duration_cast<std::chrono::nanoseconds>(stuck_after_).count();
        std::size_t free = 0;
        std::size_t stuck = 0;
        for (worker& w : state_->workers) {
            if (w.gone) continue;
            const std::int64_t since = w.reading_since.load();
            if (!w.stuck && since != 0 && now - since > limit) {
                w.stuck = true;
                found_stuck = true;
            }
            ++(w.stuck ? stuck : free);
        }
        for (auto it = threads_.begin(); it != threads_.end();) {
            worker* w = it->first;
            if (!w->gone) {
                ++it;
                continue;
            }
            to_join.push_back(std::move(it->second));
            state_->workers.remove_if([w](const worker& x) { return &x == w; });
            it = threads_.erase(it);
        }
        if (state_->queued > 0 && free == 0) {
            if (stuck < k_max_stuck_threads) {
                worker* w = &state_->workers.emplace_back();
                try {
                    threads_.emplace_back(w, std::thread(run, state_, w));
                } catch (...) {
                    state_->workers.pop_back();
                    throw;
                }
            } else {
                at_limit = true;
            }
        }
    }
    for (std::thread& thread : to_join) thread.join();
    if (found_stuck && !stuck_logged_) {
        stuck_logged_ = true;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g",
                      std::chrono::duration<double>(stuck_after_).count());
        g_log.timed_line(std::string("A read of a program's file has not returned for ") + seconds +
                         " s, as on a file system that does not answer; the other files are read "
                         "on another thread");
    }
    if (at_limit && !limit_logged_) {
        limit_logged_ = true;
        g_log.timed_line("Reads of " + std::to_string(k_max_stuck_threads) +
                         " programs' files have not returned; the files still to be read wait "
                         "until one does");
    }
}

void checksum_reader::run(std::shared_ptr<shared> state, worker* self) {
    using read_state = file_crc32_progress::state;
    std::vector<std::uint8_t> block(file_crc32_block_bytes);
    shared& s = *state;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return s.stop || self->stuck || s.queued > 0; });
        if (s.stop || self->stuck) break;
        // A file whose blocks come first, as it came; else the next whole read after the one
        // that had the latest turn, round to the first.
        auto it = s.jobs.begin();
        if (s.queued_samples > 0) {
            while (!it->second.fd.valid() || !it->second.only_if_sample) ++it;
            --s.queued_samples;
        } else {
            // A read that is last has a turn only while every file waiting is one.
            const bool only_last = s.queued_last == s.queued;
            const auto waits = [&](const job& j) { return j.fd.valid() && (only_last || !j.last); };
            it = s.jobs.upper_bound(s.last_turn);
            while (it != s.jobs.end() && !waits(it->second)) ++it;
            if (it == s.jobs.end()) {
                it = s.jobs.begin();
                while (!waits(it->second)) ++it;
            }
            s.last_turn = it->first;
            if (it->second.last) --s.queued_last;
        }
        const ticket t = it->first;
        const std::optional<std::uint32_t> only_if_sample = it->second.only_if_sample;
        platform::UniqueFd fd = std::move(it->second.fd);
        file_crc32_progress progress = it->second.progress;
        sample_digest sample = std::move(it->second.sample);
        --s.queued;
        self->turn = t;
        self->drop = false;
        lock.unlock();

        bool finished = true;
        bool readable = false;
        if (only_if_sample) {
            // Read on a copy: the whole read that may follow takes the digest anew from the
            // bytes it reads.
            sample_digest blocks = sample;
            self->reading_since = steady_ns();
            readable = blocks.read(fd.get(), block);
            self->reading_since = 0;
            s.bytes_read += blocks.sampled_bytes();
            finished = !readable || blocks.value() != *only_if_sample;
            if (finished) sample = std::move(blocks);
        } else {
            read_state r = read_state::reading;
            for (int i = 0; i < k_blocks_per_turn && r == read_state::reading && !self->drop; ++i) {
                const std::uint64_t from = progress.offset();
                self->reading_since = steady_ns();
                r = progress.advance(fd.get(), block);
                self->reading_since = 0;
                const std::uint64_t n = progress.offset() - from;
                sample.feed(from, std::span<const std::uint8_t>(block).first(n));
                s.bytes_read += n;
            }
            finished = r != read_state::reading;
            readable = r == read_state::done;
        }
        if (finished) fd = platform::UniqueFd();

        lock.lock();
        self->turn = 0;
        const auto found = s.jobs.find(t);
        if (found == s.jobs.end()) {
            // Cancelled or stopped meanwhile: its result goes, and its file is closed outside
            // the lock.
            lock.unlock();
            fd = platform::UniqueFd();
            lock.lock();
        } else if (!finished) {
            // Its blocks agree, or its whole read goes on: it waits for its next turn.
            found->second.fd = std::move(fd);
            found->second.progress = progress;
            found->second.sample = std::move(sample);
            found->second.only_if_sample.reset();
            ++s.queued;
            if (found->second.last) ++s.queued_last;
        } else {
            found->second.done = true;
            if (readable) {
                found->second.value = {only_if_sample ? std::nullopt : progress.checksum(),
                                       sample.value()};
            }
        }
    }
    self->gone = true;
    const bool more = s.queued > 0;
    lock.unlock();
    s.left.notify_all();
    // A thread that leaves as stuck may have put its file back for another one.
    if (more) s.wake.notify_one();
}
