// Buffered, memory and file streams: buffering rules, read budget, and reported file failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/fmstream.h"
#include "common/mstream.h"

namespace {

// A buffered stream over a scripted device: records every raw write, serves raw reads from a
// string, and lets a test cap or fail the next raw writes.
class scripted_stream final : public buffered_stream {
  public:
    // The capacity is the size of the buffer that buffered_stream keeps in memory; the tests use 8
    // so that a single write can fill it exactly or overflow it by one byte.
    explicit scripted_stream(int capacity) : buffered_stream(capacity) {}

    std::string input;  // what raw reads deliver, in order
    // This is the index of the next byte that raw_read serves. A test resets it to 0 to replay the
    // same input from the start.
    size_t input_pos = 0;
    // SIZE_MAX leaves reads uncapped. Setting it to 3 makes every raw read short, which forces the
    // buffered stream to loop.
    size_t read_chunk = SIZE_MAX;  // most bytes one raw read delivers
    // This counts every call to raw_read, including calls that return 0 at the end of input, so
    // tests can tell buffer hits from device reads.
    int raw_reads = 0;
    std::vector<std::string> raw_writes;  // every raw write, as accepted
    // Each raw write pops one entry. Once the deque is empty, raw writes accept everything they
    // are given.
    std::deque<int> write_caps;           // next raw writes accept at most this many (0: fail)

    std::string written() const {
        std::string all;
        for (const auto& w : raw_writes) all += w;
        return all;
    }

  protected:
    // This returns the smallest of the requested count, the bytes left and read_chunk. For
    // example, with count 8, 10 bytes left and read_chunk 3 it copies 3 bytes. A return of 0 is
    // how the end of input is signalled.
    int raw_read(void* destination, int count) override {
        ++raw_reads;
        const size_t take =
            std::min({static_cast<size_t>(count), input.size() - input_pos, read_chunk});
        std::memcpy(destination, input.data() + input_pos, take);
        input_pos += take;
        return static_cast<int>(take);
    }
    // With write_caps {4} and 8 bytes to write, the first call accepts 4 bytes and pops the cap.
    // The next call has no cap and accepts the remaining 4.
    int raw_write(const void* source, int count) override {
        int take = count;
        if (!write_caps.empty()) {
            take = std::min(count, write_caps.front());
            write_caps.pop_front();
        }
        // A capped or failed write is not recorded, so written() holds only the bytes the device
        // accepted.
        if (take <= 0) return 0;
        raw_writes.emplace_back(static_cast<const char*>(source), static_cast<size_t>(take));
        return take;
    }
};

std::string bytes_of(int n, char c = 'x') {
    return std::string(static_cast<size_t>(n), c);
}

// Eight bytes fill the 8-byte buffer with no raw write. The ninth byte forces the full buffer out
// as one 8-byte raw write, and "y" waits in the buffer until flush.
TEST(BufferedStream, WriteBuffersUntilFullAndMoreFollows) {
    scripted_stream s(8);
    s.write(bytes_of(8).data(), 8);
    EXPECT_TRUE(s.raw_writes.empty()) << "exactly the free space stays in memory";
    s.write("y", 1);
    ASSERT_EQ(s.raw_writes.size(), 1u);
    EXPECT_EQ(s.raw_writes[0], bytes_of(8));
    s.flush();
    EXPECT_EQ(s.written(), bytes_of(8) + "y");
}

// A single 9-byte write sends out one full buffer and keeps the remaining byte until flush.
TEST(BufferedStream, CapacityPlusOneWritesCapacityAndKeepsOne) {
    scripted_stream s(8);
    s.write(bytes_of(9).data(), 9);
    EXPECT_EQ(s.written(), bytes_of(8));
    s.flush();
    EXPECT_EQ(s.written(), bytes_of(9));
}

// With a cap of 4, the stream retries with the remaining "efgh" rather than losing it. With a cap
// of 0, flush must not throw, since the test has no EXPECT_THROW, and "lost" is discarded.
TEST(BufferedStream, PartialRawWriteContinuesAndFailedOneDropsTheRest) {
    scripted_stream s(8);
    s.write_caps = {4};
    s.write("abcdefgh", 8);
    s.flush();
    ASSERT_EQ(s.raw_writes.size(), 2u);
    EXPECT_EQ(s.raw_writes[0], "abcd");
    EXPECT_EQ(s.raw_writes[1], "efgh");

    s.raw_writes.clear();
    s.write_caps = {0};
    s.write("lost", 4);
    s.flush();
    EXPECT_TRUE(s.raw_writes.empty());
    s.write("kept", 4);
    s.flush();
    EXPECT_EQ(s.written(), "kept") << "the dropped bytes must not reappear";
}

// The read asks for up to 8 bytes and gets "abcd". That leaves "bcd" as read-ahead, which a flush
// must neither write out nor drop.
TEST(BufferedStream, FlushWithoutOutputIssuesNoRawWrite) {
    scripted_stream s(8);
    s.flush();
    s.input = "abcd";
    char c;
    s.read(&c, 1);
    s.flush();
    EXPECT_TRUE(s.raw_writes.empty());
    s.read(&c, 1);
    EXPECT_EQ(c, 'b') << "flush in read mode keeps the read-ahead";
}

// The first read of 3 fetches a whole buffer, "01234567". The next 5 bytes come from memory, and
// only the last 2 bytes need a second raw read.
TEST(BufferedStream, ReadUsesReadAheadAndAsksForWholeBuffers) {
    scripted_stream s(8);
    s.input = "0123456789";
    char out[10];
    s.read(out, 3);
    EXPECT_EQ(s.raw_reads, 1);
    s.read(out + 3, 5);
    EXPECT_EQ(s.raw_reads, 1) << "served from the buffer";
    s.read(out + 8, 2);
    EXPECT_EQ(s.raw_reads, 2);
    EXPECT_EQ(std::string(out, 10), "0123456789");
}

// With read_chunk 3, a 12-byte read needs at least four raw reads. A single read call must keep
// gathering until it has all 12 bytes.
TEST(BufferedStream, ReadGathersShortRawReads) {
    scripted_stream s(8);
    s.input = "abcdefghijkl";
    s.read_chunk = 3;
    char out[12];
    s.read(out, 12);
    EXPECT_EQ(std::string(out, 12), "abcdefghijkl");
}

TEST(BufferedStream, WriteThenReadSendsOutputFirstAndWriteDropsUnreadInput) {
    scripted_stream s(8);
    s.input = "12345678";
    char c;
    s.read(&c, 1);  // read-ahead now holds "2345678"
    s.write("req", 3);
    EXPECT_TRUE(s.raw_writes.empty());
    // input_pos is already 8, so the next raw read can deliver only "Z". Getting 'Z' proves the
    // write discarded "2345678".
    s.input += "Z";
    s.read(&c, 1);
    EXPECT_EQ(s.written(), "req") << "output leaves before the first raw read";
    EXPECT_EQ(c, 'Z') << "the unread input was dropped by the write";
}

// Only 2 of the 4 bytes exist. read_int32 throws before it returns, and a raw read of 4 keeps the
// 2 bytes it got and zeroes the rest.
TEST(BufferedStream, EndInTheMiddleOfAValueZeroesItAndThrows) {
    scripted_stream s(8);
    s.input = "\x11\x22";
    int32_t value = -1;
    EXPECT_THROW(value = read_int32(s), stream_exception);
    EXPECT_EQ(value, -1) << "the reader never assigned";
    s.input = "\x11\x22";
    s.input_pos = 0;
    uint8_t raw[4] = {9, 9, 9, 9};
    EXPECT_THROW(s.read(raw, 4), stream_exception);
    EXPECT_EQ(raw[0], 0x11);
    EXPECT_EQ(raw[1], 0x22);
    EXPECT_EQ(raw[2], 0);
    EXPECT_EQ(raw[3], 0);
}

// discard empties the output buffer, so flush writes nothing. It also empties the read-ahead
// "bcdefgh", so the next raw read returns the appended "Q".
TEST(BufferedStream, DiscardDropsPendingOutputAndInput) {
    scripted_stream s(8);
    s.write("gone", 4);
    s.discard();
    s.flush();
    EXPECT_TRUE(s.raw_writes.empty());
    s.input = "abcdefgh";
    char c;
    s.read(&c, 1);
    s.discard();
    s.input += "Q";
    s.read(&c, 1);
    EXPECT_EQ(c, 'Q');
}

// A budget of 9 covers the 4-byte length prefix (5) plus "hello". After that, any further read
// throws decode_error even though "more" is still in the input, until the budget is cleared.
TEST(BufferedStream, ReadBudgetBoundsAMessage) {
    scripted_stream s(64);
    s.input = std::string("\x05\x00\x00\x00hello", 9) + "more";
    s.set_read_budget(9);
    EXPECT_EQ(s.bytes_left(), 9u);
    EXPECT_EQ(read_string(s), "hello");
    EXPECT_EQ(s.read_budget_left(), 0u);
    char c;
    EXPECT_THROW(s.read(&c, 1), decode_error);
    s.clear_read_budget();
    EXPECT_FALSE(s.bytes_left().has_value()) << "the device's size is unknown";
    s.read(&c, 1);
    EXPECT_EQ(c, 'm');
}

// The prefix claims 16777215 bytes, which exceeds the budget of 1024, so read_string throws
// decode_error.
TEST(BufferedStream, ReadBudgetRefusesAClaimedLengthBeforeAllocating) {
    scripted_stream s(64);
    s.input = std::string("\xff\xff\xff\x00", 4);  // 16 MiB - 1, within the fixed cap
    s.set_read_budget(1024);
    EXPECT_THROW(read_string(s), decode_error);
}

// An int32 takes 4 bytes, and "ab" takes a 4-byte prefix plus 2 bytes, so 10 bytes are left to
// read.
TEST(MemoryStream, ReadsWhatWasWrittenAndFailsAtTheEnd) {
    memory_stream m;
    write_int32(m, 7);
    write_string(m, "ab");
    EXPECT_EQ(m.bytes_left(), 10u);
    const int32_t v = read_int32(m);
    const std::string str = read_string(m);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(str, "ab");
    EXPECT_EQ(m.bytes_left(), 0u);
    EXPECT_THROW(read_int32(m), stream_exception);
}

// take_bytes returns all 108 bytes, including the 4 already read. The first 4 bytes show that
// int32 values are stored little-endian. Afterwards the stream starts empty and can be written and
// read again.
TEST(MemoryStream, TakeBytesHandsOverReadAndUnreadBytesAndEmptiesTheStream) {
    memory_stream m;
    const std::string long_text(100, 'x');  // longer writes take another path than values
    write_int32(m, 0x01020304);
    write_string(m, long_text);
    read_int32(m);
    const std::vector<uint8_t> taken = m.take_bytes();
    ASSERT_EQ(taken.size(), 4u + 4u + 100u);
    EXPECT_EQ(std::vector<uint8_t>(taken.begin(), taken.begin() + 4),
              (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(taken.back(), 'x');
    EXPECT_TRUE(m.bytes().empty());
    EXPECT_EQ(m.bytes_left(), 0u);
    write_int32(m, 9);
    EXPECT_EQ(read_int32(m), 9);
}

// The read path and the write path both reject a negative count with std::invalid_argument.
TEST(BufferedStream, NegativeCountIsRefused) {
    scripted_stream s(8);
    char c;
    EXPECT_THROW(s.read(&c, -1), std::invalid_argument);
    EXPECT_THROW(s.write(&c, -1), std::invalid_argument);
}

// ---- fmstream ---------------------------------------------------------------------------

class FileStream : public ::testing::Test {
  protected:
    // The folder name includes the process id and the test name, so concurrent runs and separate
    // tests never share a file.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("pladorn-fm-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "db").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // This reads the file through a separate ifstream, so it sees only what fmstream has already
    // passed to the file.
    std::string contents() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir_;
    std::string path_;
    static constexpr open_flags rw_create = open_flags::read_write | open_flags::create;
};

// The string takes a 4-byte prefix plus 300000 bytes, and the int32 adds 4 more, for 300008 bytes.
// Truncating after the later 9-byte save cuts the file at the current position.
TEST_F(FileStream, SaveLoadAndShorterSaveLeavesNoOldBytes) {
    fmstream f;
    ASSERT_EQ(f.open(path_, rw_create), 0) << f.last_error();
    f.seek(0, seek_origin::start);
    write_string(f, std::string(300000, 'a'));
    write_int32(f, 1);
    f.flush();
    f.truncate();
    EXPECT_EQ(contents().size(), 300008u);

    f.seek(0, seek_origin::start);
    EXPECT_EQ(read_string(f), std::string(300000, 'a'));
    EXPECT_EQ(read_int32(f), 1);
    EXPECT_EQ(f.bytes_left(), 0u);

    f.seek(0, seek_origin::start);
    write_string(f, "short");
    f.flush();
    f.truncate();
    f.close();
    EXPECT_EQ(contents(), std::string("\x05\x00\x00\x00short", 9));
}

// After one byte is read, the descriptor sits at offset 10 but the logical position is 1. Seeking
// to the start must therefore send "AB" to offsets 0 and 1, not after the read-ahead.
TEST_F(FileStream, SeekAfterReadAheadWritesAtTheStart) {
    { std::ofstream(path_, std::ios::binary) << "0123456789"; }
    fmstream f;
    ASSERT_EQ(f.open(path_, open_flags::read_write), 0);
    char c;
    f.read(&c, 1);  // the whole file is now read ahead
    EXPECT_EQ(f.seek(0, seek_origin::current), 1) << "current counts from the reader";
    f.seek(0, seek_origin::start);
    f.write("AB", 2);
    f.close();
    EXPECT_EQ(contents(), "AB23456789");
}

// The prefix bytes 00 00 01 00, read little-endian, claim 65536 bytes. bytes_left reports only 7,
// so read_string refuses the claim.
TEST_F(FileStream, BytesLeftBoundsALengthClaimedByTheFile) {
    {
        std::ofstream(path_, std::ios::binary) << std::string(
            "\x00\x00\x01\x00"
            "abc",
            7);
    }
    fmstream f;
    ASSERT_EQ(f.open(path_, open_flags::read), 0);
    EXPECT_EQ(f.bytes_left(), 7u);
    EXPECT_THROW(read_string(f), decode_error) << "65536 bytes claimed, 3 present";
}

// The last part checks that a file created with mode 0600 under the test's umask is owner-only and
// that its descriptor has FD_CLOEXEC set.
TEST_F(FileStream, OpenFailuresReturnMinusOneWithAReason) {
    fmstream f;
    EXPECT_EQ(f.open((dir_ / "missing").string(), open_flags::read_write), -1);
    EXPECT_NE(f.last_error().find("missing"), std::string::npos) << f.last_error();
    EXPECT_FALSE(f.is_open());

    std::filesystem::create_symlink(path_, dir_ / "link");
    EXPECT_EQ(f.open((dir_ / "link").string(), rw_create | open_flags::no_follow), -1);
    EXPECT_FALSE(std::filesystem::exists(path_)) << "no file created through the link";

    ASSERT_EQ(f.open(path_, rw_create, 0600), 0);
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(::fcntl(f.fd(), F_GETFD) & FD_CLOEXEC, 0);
    f.close();
}

// With rw_create the file is created empty, so the very first read reaches the end.
TEST_F(FileStream, ReadPastTheEndThrows) {
    fmstream f;
    ASSERT_EQ(f.open(path_, rw_create), 0);
    EXPECT_THROW(read_int32(f), stream_exception);
}

// Writes to /dev/full fail. The 4 buffered bytes reach the device only at flush, which must raise
// an error that names the file.
TEST(FileStreamErrors, FailedFlushIsReportedWithTheFileName) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    fmstream f;
    ASSERT_EQ(f.open("/dev/full", open_flags::write), 0) << f.last_error();
    write_int32(f, 1);
    try {
        f.flush();
        FAIL() << "a write to a full device must be reported";
    } catch (const stream_exception& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
    }
}

// One byte more than buffer_size cannot stay in memory, so the write itself reaches the device and
// fails. "x" is then buffered, and close fails when it flushes that byte.
TEST(FileStreamErrors, OverflowingWriteAndCloseReportTheFailure) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    fmstream f;
    ASSERT_EQ(f.open("/dev/full", open_flags::write), 0);
    const std::string big = bytes_of(fmstream::buffer_size + 1);
    EXPECT_THROW(f.write(big.data(), static_cast<int>(big.size())), stream_exception);
    f.write("x", 1);
    EXPECT_THROW(f.close(), stream_exception);
    EXPECT_FALSE(f.is_open()) << "the descriptor is released even when close fails";
}

// /dev/null opens for writing but cannot be truncated, so truncate must throw.
TEST(FileStreamErrors, TruncateOfAnUntruncatableFileIsReported) {
    fmstream f;
    ASSERT_EQ(f.open("/dev/null", open_flags::write), 0);
    EXPECT_THROW(f.truncate(), stream_exception);
}

}  // namespace
