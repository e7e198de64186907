// The byte streams that every record and protocol message passes through: the abstract
// mstream, the buffered_stream base of the file and socket streams, and an in-memory stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

/// Thrown when a stream's device has failed or ended (end of file, broken connection, failed
/// write). Every reader and writer of the system catches this one type.
class stream_exception : public std::runtime_error {
  public:
    explicit stream_exception(const std::string& what = "stream failure")
        : std::runtime_error(what) {}
};

/// Thrown when the bytes read do not form a valid value: a negative or oversized length or
/// count, or a request larger than the read budget. A kind of stream_exception, so callers that
/// abandon a broken stream abandon malformed input the same way.
class decode_error : public stream_exception {
  public:
    explicit decode_error(const std::string& what) : stream_exception(what) {}
};

/// The abstract byte stream. A stream is used by one thread at a time.
class mstream {
  public:
    virtual ~mstream() = default;

    /// Ends the use of the device after writing pending output; returns 0.
    virtual int close() = 0;
    /// Hands pending output to the device.
    virtual void flush() = 0;
    /// Delivers exactly count bytes into destination or throws stream_exception (the bytes not
    /// delivered are then zero). Returns count. A negative count throws std::invalid_argument.
    virtual int read(void* destination, int count) = 0;
    /// Appends count bytes; returns count. A device failure throws stream_exception.
    virtual int write(const void* source, int count) = 0;

    /// How many bytes a reader can still get, when the stream knows it (files, memory, an armed
    /// read budget); std::nullopt when unknown. Decoders use it to refuse lengths and counts
    /// that cannot be satisfied before allocating anything.
    virtual std::optional<uint64_t> bytes_left() { return std::nullopt; }
};

/// An mstream with a fixed-size owned buffer in front of raw device operations supplied by the
/// derived class. One object serves both directions: switching to reading flushes pending
/// output, switching to writing drops unread input.
class buffered_stream : public mstream {
  public:
    /// Allocates a buffer of capacity bytes (capacity > 0); the stream starts in read mode.
    explicit buffered_stream(int capacity);
    /// Releases the buffer; neither flushes nor closes.
    ~buffered_stream() override;

    buffered_stream(const buffered_stream&) = delete;
    buffered_stream& operator=(const buffered_stream&) = delete;

    /// Flushes and returns 0; the device stays open (derived classes close it).
    int close() override;
    /// Writes out pending output; does nothing in read mode or with nothing pending. A raw
    /// write that throws leaves no pending output behind (the unwritten bytes are dropped).
    void flush() override;
    int read(void* destination, int count) override;
    int write(const void* source, int count) override;
    /// The smaller of the read budget left and what the buffer and device still hold; unknown
    /// when neither is known.
    std::optional<uint64_t> bytes_left() override;

    /// Empties the buffer without any device operation: pending output and unread input are
    /// dropped and the stream is in read mode. Used before serving the next connection.
    virtual void discard();

    /// Arms a per-message read budget: reading more than bytes bytes in total from now on
    /// throws decode_error (and delivers nothing). Re-arming replaces the remaining budget.
    void set_read_budget(uint64_t bytes);
    /// Removes the read budget.
    void clear_read_budget();
    /// The budget still left, or std::nullopt when none is armed.
    std::optional<uint64_t> read_budget_left() const { return budget_; }

    /// The buffer size fixed at construction.
    int capacity() const { return capacity_; }

  protected:
    /// Reads at most count bytes from the device: the number read, 0 when the device has
    /// nothing more, negative on a device error. May throw stream_exception itself.
    virtual int raw_read(void* destination, int count) = 0;
    /// Writes at most count bytes: the number written, 0 or negative when nothing could be
    /// written (the rest of the pending output is then dropped). May throw stream_exception.
    virtual int raw_write(const void* source, int count) = 0;
    /// Bytes the device still holds for reading beyond the buffer, when known.
    virtual std::optional<uint64_t> raw_bytes_left() { return std::nullopt; }
    /// Called when a write is about to reuse the buffer while it still holds unread input. A
    /// file drops it (the next read starts where the writes end); a socket keeps it, because
    /// its two directions are independent and a peer may send ahead of the reply.
    virtual void keep_unread_input(const uint8_t* bytes, int count) {}

    /// Unread bytes held in the buffer (0 in write mode).
    int buffered_input() const { return mode_ == mode::reading ? end_ - position_ : 0; }
    /// Output held in the buffer and not yet written (0 in read mode).
    int pending_output() const { return mode_ == mode::writing ? position_ : 0; }
    /// Copies the buffer positions and mode (not the bytes) of another stream; used by the
    /// socket stream's assignment, where each stream keeps its own buffer.
    void take_positions(const buffered_stream& other);

  private:
    enum class mode { reading, writing };
    void write_out(int count);

    std::unique_ptr<uint8_t[]> buffer_;
    int position_ = 0;  // reading: next byte to deliver; writing: bytes held
    int end_ = 0;       // reading: valid bytes in the buffer
    int capacity_;
    mode mode_ = mode::reading;
    std::optional<uint64_t> budget_;
};

/// A stream over a byte vector in memory: writes append, reads consume from the front. Used to
/// build a reply before sending it and to feed decoders in tests. Reading past the end throws
/// stream_exception; bytes_left is exact.
class memory_stream final : public mstream {
  public:
    memory_stream() = default;
    /// A stream whose unread contents are the given bytes.
    explicit memory_stream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    explicit memory_stream(const std::string& bytes) : bytes_(bytes.begin(), bytes.end()) {}

    int close() override { return 0; }
    void flush() override {}
    int read(void* destination, int count) override;
    int write(const void* source, int count) override;
    std::optional<uint64_t> bytes_left() override { return bytes_.size() - read_pos_; }

    /// Everything written or given and not yet read.
    std::vector<uint8_t> unread() const;
    /// All bytes the stream holds, read or not.
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    /// Hands over all bytes the stream holds, read or not, without copying them; the stream is
    /// left empty. A stream made from a vector with spare capacity writes into that storage, so
    /// an image built again and again (the database at each save) reuses one buffer.
    std::vector<uint8_t> take_bytes();
    /// Drops all bytes, read or not.
    void clear();

  private:
    std::vector<uint8_t> bytes_;
    size_t read_pos_ = 0;
};
