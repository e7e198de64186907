#include "server/core/checksum_reader.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <set>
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

// How long `start` waits for a file read ahead of the others, and how long it waits no more after
// such a wait ran out.
constexpr auto k_at_once_wait = std::chrono::milliseconds(250);
constexpr auto k_no_wait_after_miss = std::chrono::seconds(1);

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
    bool agreed = false;           // its sampled blocks gave the digest asked for
    std::uint64_t device = 0;      // the file system it is on, 0 where unknown
    platform::UniqueFd fd;         // given by the caller: held from the start; none during a turn
    opener open;                   // else opens it for each turn
    file_crc32_progress progress;  // a whole read's
    sample_digest sample;
    bool done = false;
    result value;  // once done
};

struct checksum_reader::worker {
    // When its current read (or open) began (steady_ns), 0 between reads: written by its
    // thread, looked at by the caller's.
    std::atomic<std::int64_t> reading_since = 0;
    std::atomic<bool> drop = false;  // set under shared::mutex; polled between blocks
    ticket turn = 0;                 // guarded by shared::mutex; the job having its turn, or 0
    std::uint64_t device = 0;        // guarded by shared::mutex; that job's file system
    bool stuck = false;              // guarded by shared::mutex; leaves once its read returns
    // Guarded by shared::mutex: set by the thread as the last thing it does with this record;
    // after it the thread only wakes the others through the state it keeps alive, so the caller
    // may join it and take the record away.
    bool gone = false;
};

// The files waiting for a turn are the tickets in the queues, each in one queue at most: a job
// in none has its turn or is done. What waits is counted from the queues alone.
struct checksum_reader::shared {
    std::mutex mutex;
    std::condition_variable wake;      // a file queued, a thread found stuck or left, or the stop
    std::condition_variable left;      // a reader thread gone
    std::condition_variable finished;  // a job done
    std::map<ticket, job> jobs;        // guarded by mutex; in the order they came
    // Guarded by mutex, in the order they have turns: files read ahead of the others, files
    // whose sampled blocks come first, whole reads in order, whole reads that are last.
    std::set<ticket> at_once, blocks, whole;
    ticket last_turn = 0;       // guarded by mutex; the whole read that had the latest turn
    bool stop = false;          // guarded by mutex
    std::list<worker> workers;  // guarded by mutex; one for each reader thread
    std::atomic<std::uint64_t> bytes_read = 0;

    std::size_t waiting() const { return at_once.size() + blocks.size() + whole.size(); }
    void unqueue(ticket t) {
        for (std::set<ticket>* q : {&at_once, &blocks, &whole}) q->erase(t);
    }
    // The next file to have a turn, taken out of its queue; 0 where none may have one now. A
    // file on a file system where a read is stuck waits until that read returns.
    ticket next() {
        std::set<std::uint64_t> held;
        for (const worker& w : workers)
            if (w.stuck && !w.gone && w.device != 0) held.insert(w.device);
        const auto may = [&](ticket t) { return held.count(jobs.at(t).device) == 0; };
        const auto take_from = [&](std::set<ticket>& q, std::set<ticket>::iterator from) {
            for (auto it = from; it != q.end(); ++it) {
                if (!may(*it)) continue;
                const ticket t = *it;
                q.erase(it);
                return t;
            }
            return ticket{0};
        };
        for (std::set<ticket>* q : {&at_once, &blocks})
            if (const ticket t = take_from(*q, q->begin())) return t;
        // The next whole read after the one that had the latest turn, round to the first.
        ticket t = take_from(whole, whole.upper_bound(last_turn));
        if (t == 0) t = take_from(whole, whole.begin());
        if (t != 0) last_turn = t;
        return t;
    }
};

checksum_reader::checksum_reader(std::uint64_t read_at_once_bytes,
                                 std::chrono::milliseconds stuck_after, sample_plan plan,
                                 std::size_t max_waiting)
    : read_at_once_bytes_(read_at_once_bytes),
      stuck_after_(stuck_after),
      plan_(plan),
      max_waiting_(max_waiting),
      state_(std::make_shared<shared>()) {}

checksum_reader::~checksum_reader() {
    std::map<ticket, job> unread;  // closed once the lock is let go
    std::vector<bool> left;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->stop = true;
        for (worker& w : state_->workers) w.drop = true;
        unread.swap(state_->jobs);
        for (std::set<ticket>* q : {&state_->at_once, &state_->blocks, &state_->whole}) q->clear();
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

checksum_reader::ticket checksum_reader::start(platform::UniqueFd fd, std::uint64_t size,
                                               std::optional<std::uint32_t> only_if_sample) {
    job j(size, plan_);
    if (!fd.valid()) {
        j.done = true;
        return start_job(std::move(j), false);
    }
    j.fd = std::move(fd);
    j.only_if_sample = only_if_sample;
    return start_job(std::move(j), size <= read_at_once_bytes_);
}

checksum_reader::ticket checksum_reader::start(opener open, std::uint64_t device,
                                               std::uint64_t size,
                                               std::optional<std::uint32_t> only_if_sample) {
    job j(size, plan_);
    j.open = std::move(open);
    j.device = device;
    j.only_if_sample = only_if_sample;
    return start_job(std::move(j), size <= read_at_once_bytes_);
}

checksum_reader::ticket checksum_reader::start_job(job j, bool at_once) {
    const ticket t = next_ticket_++;
    // A file read ahead of the others, or one without blocks to compare, costs little more read
    // whole than its blocks would.
    if (at_once || j.sample.sampled_bytes() == 0) j.only_if_sample.reset();
    const bool queued = !j.done;
    bool wait = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (queued) {
            std::set<ticket>& q = at_once            ? state_->at_once
                                  : j.only_if_sample ? state_->blocks
                                                     : state_->whole;
            q.insert(t);
            wait = at_once && std::chrono::steady_clock::now() >= no_wait_until_;
            for (const worker& w : state_->workers) wait = wait && !(w.stuck && !w.gone);
        }
        state_->jobs.emplace(t, std::move(j));
    }
    if (!queued) return t;
    try {
        look_after_threads();
    } catch (...) {
        // No thread could start to read it: it is not left waiting for one.
        cancel(t);
        throw;
    }
    state_->wake.notify_one();
    if (wait) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        const bool ready = state_->finished.wait_for(lock, k_at_once_wait, [&] {
            const auto it = state_->jobs.find(t);
            return it == state_->jobs.end() || it->second.done;
        });
        if (!ready) no_wait_until_ = std::chrono::steady_clock::now() + k_no_wait_after_miss;
    }
    return t;
}

bool checksum_reader::full() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->waiting() >= max_waiting_;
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

bool checksum_reader::agreed(ticket t) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto it = state_->jobs.find(t);
    return it != state_->jobs.end() && !it->second.done && it->second.agreed;
}

void checksum_reader::cancel(ticket t) {
    std::optional<job> unread;  // closed once the lock is let go
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto it = state_->jobs.find(t);
    if (it == state_->jobs.end()) return;
    state_->unqueue(t);
    for (worker& w : state_->workers)
        if (w.turn == t) w.drop = true;
    unread.emplace(std::move(it->second));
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
        if (state_->waiting() > 0 && free == 0) {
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
    // A file of a file system where a read was found stuck waits; the others go on.
    if (found_stuck) state_->wake.notify_all();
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
        ticket t = 0;
        s.wake.wait(lock, [&] { return s.stop || self->stuck || (t = s.next()) != 0; });
        if (t == 0) break;
        job& j = s.jobs.at(t);
        const std::optional<std::uint32_t> only_if_sample = j.only_if_sample;
        platform::UniqueFd fd = std::move(j.fd);
        const opener open = j.open;
        file_crc32_progress progress = j.progress;
        sample_digest sample = std::move(j.sample);
        self->turn = t;
        self->device = j.device;
        self->drop = false;
        lock.unlock();

        bool finished = true;
        bool readable = false;
        bool opened = true;
        if (open) {
            self->reading_since = steady_ns();
            fd = open();
            self->reading_since = 0;
            opened = fd.valid();
        }
        if (!opened) {
            // Nothing read: the caller may try another way.
        } else if (only_if_sample) {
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
        // A file opened for its turn holds no descriptor while it waits for the next.
        if (finished || open) fd = platform::UniqueFd();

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
            job& back = found->second;
            back.fd = std::move(fd);
            back.progress = progress;
            back.sample = std::move(sample);
            if (back.only_if_sample) back.agreed = true;
            back.only_if_sample.reset();
            s.whole.insert(t);
        } else {
            job& done = found->second;
            done.done = true;
            done.value.opened = opened;
            if (readable) {
                done.value.checksum = only_if_sample ? std::nullopt : progress.checksum();
                done.value.sample = sample.value();
            }
            s.finished.notify_all();
        }
    }
    self->gone = true;
    const bool more = s.waiting() > 0;
    lock.unlock();
    s.left.notify_all();
    // A thread that leaves as stuck may hold up files of its file system that others may now
    // read, and may have put its file back for another thread.
    if (more) s.wake.notify_all();
}
