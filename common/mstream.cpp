/*
 * Implements the stream classes. A buffered_stream uses one buffer for both directions, and mode_
 * decides what it holds. In writing mode, position_ counts output that has not yet gone to
 * raw_write. In reading mode, the bytes from position_ to end_ are input not yet delivered, and
 * raw_read refills them. read flushes before it switches to reading; write hands unread input to
 * keep_unread_input before it switches to writing. memory_stream appends to a vector and reads
 * forward from read_pos_.
 */
#include "common/mstream.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Every read and write checks this first, so a negative count throws before any copy is made or
// any budget is charged.
void check_count(int count) {
    if (count < 0) throw std::invalid_argument("negative byte count " + std::to_string(count));
}

}  // namespace

buffered_stream::buffered_stream(int capacity) : capacity_(capacity) {
    if (capacity <= 0) throw std::invalid_argument("buffer capacity must be positive");
    buffer_ = std::make_unique<uint8_t[]>(static_cast<size_t>(capacity));
}

buffered_stream::~buffered_stream() = default;

int buffered_stream::close() {
    flush();
    return 0;
}

// Loops because a device may accept fewer bytes than offered. Each call advances done by what
// raw_write reports.
void buffered_stream::write_out(int count) {
    // Whatever happens below, the buffer no longer holds output: a failed device must not
    // have stale bytes written later at the wrong place.
    position_ = 0;
    int done = 0;
    while (done < count) {
        const int w = raw_write(buffer_.get() + done, count - done);
        if (w <= 0) return;  // nothing could be written: the rest is dropped
        done += w;
    }
}

void buffered_stream::flush() {
    if (mode_ == mode::writing && position_ > 0) write_out(position_);
}

// A full buffer is written out only when more bytes arrive. For example, with capacity 4 and 3
// bytes held, writing 6 bytes fills the buffer with 1 byte, writes out 4, fills it again with 4,
// writes out 4, and leaves the last byte pending.
int buffered_stream::write(const void* source, int count) {
    check_count(count);
    if (mode_ == mode::reading) {
        if (end_ > position_) keep_unread_input(buffer_.get() + position_, end_ - position_);
        position_ = 0;
        end_ = 0;
        mode_ = mode::writing;
    }
    const auto* from = static_cast<const uint8_t*>(source);
    int copied = 0;
    while (copied < count) {
        if (position_ == capacity_) write_out(capacity_);
        const int take = std::min(count - copied, capacity_ - position_);
        std::memcpy(buffer_.get() + position_, from + copied, static_cast<size_t>(take));
        position_ += take;
        copied += take;
    }
    return count;
}

int buffered_stream::read(void* destination, int count) {
    check_count(count);
    auto* to = static_cast<uint8_t*>(destination);
    // The budget is charged for the whole request before any byte is delivered. A request over the
    // budget leaves the budget unchanged and delivers only zeros.
    if (budget_) {
        if (static_cast<uint64_t>(count) > *budget_) {
            std::memset(to, 0, static_cast<size_t>(count));
            throw decode_error("message longer than its read budget");
        }
        *budget_ -= static_cast<uint64_t>(count);
    }
    if (mode_ == mode::writing) {
        flush();
        mode_ = mode::reading;
        position_ = 0;
        end_ = 0;
    }
    // Bytes already buffered are delivered first. After that, each refill asks the device for a
    // full buffer, not just for what is still missing.
    int delivered = std::min(end_ - position_, count);
    std::memcpy(to, buffer_.get() + position_, static_cast<size_t>(delivered));
    position_ += delivered;
    while (delivered < count) {
        int got;
        try {
            got = raw_read(buffer_.get(), capacity_);
        } catch (...) {
            // The buffer is emptied so that a later read cannot take stale input. The undelivered
            // tail is zeroed, as the mstream contract requires.
            position_ = end_ = 0;
            std::memset(to + delivered, 0, static_cast<size_t>(count - delivered));
            throw;
        }
        if (got <= 0) {
            position_ = end_ = 0;
            std::memset(to + delivered, 0, static_cast<size_t>(count - delivered));
            throw stream_exception(got == 0 ? "unexpected end of stream" : "read failed");
        }
        // Clamped so that a device reporting more than capacity cannot push end_ past the buffer.
        end_ = std::min(got, capacity_);
        const int take = std::min(end_, count - delivered);
        std::memcpy(to + delivered, buffer_.get(), static_cast<size_t>(take));
        position_ = take;
        delivered += take;
    }
    return count;
}

// In write mode the device's remainder is treated as unknown. For example, with a budget of 100,
// 40 bytes left on the device and 10 in the buffer, the result is 50.
std::optional<uint64_t> buffered_stream::bytes_left() {
    std::optional<uint64_t> device;
    if (mode_ == mode::reading) {
        if (auto raw = raw_bytes_left()) device = *raw + static_cast<uint64_t>(end_ - position_);
    }
    if (budget_ && device) return std::min(*budget_, *device);
    return budget_ ? budget_ : device;
}

void buffered_stream::discard() {
    position_ = 0;
    end_ = 0;
    mode_ = mode::reading;
}

void buffered_stream::set_read_budget(uint64_t bytes) {
    budget_ = bytes;
}

void buffered_stream::clear_read_budget() {
    budget_.reset();
}

// Positions are clamped to the smaller capacity, so they never index past this buffer. That many
// leading buffer bytes are also copied across.
void buffered_stream::take_positions(const buffered_stream& other) {
    const int keep = std::min(other.capacity_, capacity_);
    position_ = std::min(other.position_, keep);
    end_ = std::min(other.end_, keep);
    mode_ = other.mode_;
    std::memcpy(buffer_.get(), other.buffer_.get(), static_cast<size_t>(keep));
}

int memory_stream::read(void* destination, int count) {
    check_count(count);
    auto* to = static_cast<uint8_t*>(destination);
    // read_pos_ never passes the vector's size, so this subtraction cannot wrap.
    const size_t available = bytes_.size() - read_pos_;
    const size_t take = std::min(available, static_cast<size_t>(count));
    // An empty vector's data() may be null, and memcpy from null is undefined even for 0 bytes.
    if (take > 0) std::memcpy(to, bytes_.data() + read_pos_, take);
    read_pos_ += take;
    // A short read still consumes what remained and advances read_pos_ to the end before it
    // throws.
    if (take < static_cast<size_t>(count)) {
        std::memset(to + take, 0, static_cast<size_t>(count) - take);
        throw stream_exception("unexpected end of stream");
    }
    return count;
}

int memory_stream::write(const void* source, int count) {
    check_count(count);
    const auto* from = static_cast<const uint8_t*>(source);
    // Most writes are one encoded value of 1 to 8 bytes; appending them byte by byte is several
    // times cheaper than a ranged insert, and encoding a database is mostly such writes.
    if (count <= 8) {
        for (int i = 0; i < count; ++i) bytes_.push_back(from[i]);
        return count;
    }
    bytes_.insert(bytes_.end(), from, from + count);
    return count;
}

std::vector<uint8_t> memory_stream::unread() const {
    return std::vector<uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(read_pos_),
                                bytes_.end());
}

// The moved-from vector is cleared to put it in a known empty state. read_pos_ is reset so that
// the next read starts at the front.
std::vector<uint8_t> memory_stream::take_bytes() {
    std::vector<uint8_t> taken = std::move(bytes_);
    bytes_.clear();
    read_pos_ = 0;
    return taken;
}

void memory_stream::clear() {
    bytes_.clear();
    read_pos_ = 0;
}
