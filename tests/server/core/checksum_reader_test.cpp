// The checksum reader: files read at once or on its thread give the checksum of try_fd_crc32,
// a huge file holds up no other, and a cancel or the destructor ends a queued file and a read in
// progress without waiting for the rest of the file.
//
// A "plug" is a sparse file of 4 TiB: read whole it would hold the reader's thread for far
// longer than a test may run, so a test that gets past one shows that it was not read whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crc32.h"
#include "platform/file.h"
#include "server/core/checksum_reader.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t k_plug_bytes = std::uint64_t{4} << 40;
// Far beyond what any wait below needs when the reader works, far below a plug's read.
constexpr auto k_patience = 30s;

// Polls `ready` every millisecond; false when it still fails after k_patience.
template <class Pred>
bool eventually(Pred ready) {
    const auto limit = std::chrono::steady_clock::now() + k_patience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What `take` gives for a result that is ready. (A bare result compared with take's value would
// be taken as an optional of the checksum itself, and an unreadable one as "not ready".)
std::optional<checksum_reader::result> done(checksum_reader::result r) {
    return std::optional<checksum_reader::result>(std::in_place, r);
}
const std::optional<checksum_reader::result> k_unreadable = done(std::nullopt);

bool fd_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// The bytes this process has read so far, by every thread (rchar of /proc/self/io).
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

class ChecksumReader : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("pladorn_checksum_reader_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        plug_ = (dir_ / "plug").string();
        std::ofstream(plug_, std::ios::binary).put('p');
        std::filesystem::resize_file(plug_, k_plug_bytes);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A file of `size` bytes that differ from block to block, 0x1A and CR LF among them.
    std::string write(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        std::uint32_t x = static_cast<std::uint32_t>(size) * 2654435761u + 1;
        for (char& b : bytes) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static platform::UniqueFd open(const std::string& path) {
        platform::UniqueFd fd = platform::open_regular_file(path);
        EXPECT_TRUE(fd.valid()) << path;
        return fd;
    }
    static std::uint64_t size_of(const std::string& path) {
        return std::filesystem::file_size(path);
    }
    // Starts the file at `path` with its own size.
    static checksum_reader::ticket start(checksum_reader& reader, const std::string& path) {
        return reader.start(open(path), size_of(path));
    }
    // The result of `t`, waited for; fails the test when it does not come.
    static checksum_reader::result wait(checksum_reader& reader, checksum_reader::ticket t) {
        std::optional<checksum_reader::result> r;
        EXPECT_TRUE(eventually([&] { return (r = reader.take(t)).has_value(); })) << t;
        return r ? *r : checksum_reader::result{};
    }

    std::filesystem::path dir_;
    std::string plug_;
};

TEST_F(ChecksumReader, SmallFilesAreReadAtOnceAndLargeOnesOnItsThread) {
    checksum_reader reader(1u << 20);
    const std::string small = write("small", 1000);
    const std::string edge = write("edge", 1u << 20);
    const std::string large = write("large", (3u << 20) + 12345);
    for (const std::string& path : {small, edge}) {
        const checksum_reader::ticket t = start(reader, path);
        EXPECT_EQ(reader.take(t), done(try_file_crc32(path))) << path;
    }
    const checksum_reader::ticket t = start(reader, large);
    EXPECT_EQ(reader.pending(), 1u);
    EXPECT_EQ(wait(reader, t), try_file_crc32(large));
    ASSERT_TRUE(try_file_crc32(large).has_value());
    // A result is handed over once; the ticket is then forgotten.
    EXPECT_EQ(reader.take(t), k_unreadable);
    EXPECT_EQ(reader.pending(), 0u);
}

TEST_F(ChecksumReader, AFileThatCannotBeReadWholeIsUnreadable) {
    const std::string path = write("f", 5000);
    const std::uint64_t size = size_of(path);
    struct file_case {
        const char* name;
        platform::UniqueFd (*open)(const std::string&);
        std::uint64_t size;
    };
    const auto readable = [](const std::string& p) { return platform::open_regular_file(p); };
    const auto write_only = [](const std::string& p) { return platform::open_file(p, O_WRONLY); };
    const auto none = [](const std::string&) { return platform::UniqueFd(); };
    const file_case cases[] = {
        {"grew since its size was taken", +readable, size - 1},
        {"shrank since its size was taken", +readable, size + 1},
        {"not open for reading", +write_only, size},
        {"no descriptor", +none, size},
    };
    // Read at once by the caller, and queued for the reader's thread.
    for (const std::uint64_t at_once : {std::uint64_t{1} << 40, std::uint64_t{0}}) {
        checksum_reader reader(at_once);
        for (const file_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (at_once > 0 ? ", at once" : ", queued"));
            EXPECT_EQ(wait(reader, reader.start(c.open(path), c.size)), std::nullopt);
        }
        EXPECT_EQ(wait(reader, start(reader, path)), try_file_crc32(path));
    }
}

TEST_F(ChecksumReader, AHugeFileDoesNotHoldUpTheOthers) {
    checksum_reader reader(4096);
    const checksum_reader::ticket plug = start(reader, plug_);
    const std::string at_once = write("at-once", 4096);
    const std::string later = write("later", (3u << 20) + 1);
    const std::string dropped = write("dropped", 100000);
    // A file within the limit is read at once by the caller, the reader's thread being busy.
    const checksum_reader::ticket a = start(reader, at_once);
    EXPECT_EQ(reader.take(a), done(try_file_crc32(at_once)));
    // A file that came after the plug takes its turns beside it.
    const checksum_reader::ticket l = start(reader, later);
    EXPECT_EQ(wait(reader, l), try_file_crc32(later));
    EXPECT_EQ(reader.take(plug), std::nullopt);

    // A file cancelled is closed, whether it waited for its turn or had it, and forgotten.
    platform::UniqueFd fd = open(dropped);
    const int dropped_fd = fd.get();
    const checksum_reader::ticket d = reader.start(std::move(fd), size_of(dropped));
    reader.cancel(d);
    EXPECT_TRUE(eventually([&] { return !fd_open(dropped_fd); }));
    EXPECT_EQ(reader.take(d), k_unreadable);
    EXPECT_EQ(reader.pending(), 1u);
    reader.cancel(d);  // no longer pending: nothing happens
    EXPECT_EQ(reader.pending(), 1u);
}

TEST_F(ChecksumReader, CancellingARunningReadStopsIt) {
    checksum_reader reader(0);
    const std::uint64_t before = bytes_read();
    platform::UniqueFd fd = open(plug_);
    const int plug_fd = fd.get();
    const checksum_reader::ticket plug = reader.start(std::move(fd), k_plug_bytes);
    ASSERT_TRUE(eventually([&] { return bytes_read() > before + (4u << 20); }));

    reader.cancel(plug);
    EXPECT_TRUE(eventually([&] { return !fd_open(plug_fd); }));
    const std::string next = write("next", 70000);
    EXPECT_EQ(wait(reader, start(reader, next)), try_file_crc32(next));
}

TEST_F(ChecksumReader, DestructionClosesQueuedFilesAndStopsTheRunningRead) {
    std::vector<int> fds;
    {
        checksum_reader reader(0);
        for (int i = 0; i < 5; ++i) {
            platform::UniqueFd fd = open(i == 0 ? plug_ : write("f" + std::to_string(i), 10));
            fds.push_back(fd.get());
            reader.start(std::move(fd), i == 0 ? k_plug_bytes : 10);
        }
    }
    for (const int fd : fds) EXPECT_FALSE(fd_open(fd)) << fd;
}

TEST_F(ChecksumReader, ManyTicketsEachGetTheirOwnFilesChecksum) {
    checksum_reader reader(8192);
    struct started {
        checksum_reader::ticket t;
        std::string path;
        bool cancelled;
    };
    std::vector<started> files;
    std::set<checksum_reader::ticket> tickets;
    for (int i = 0; i < 300; ++i) {
        const std::string path = write("f" + std::to_string(i), static_cast<std::size_t>(i) * 97);
        const checksum_reader::ticket t = start(reader, path);
        EXPECT_TRUE(tickets.insert(t).second) << t;
        files.push_back({t, path, i % 7 == 3});
        if (files.back().cancelled) reader.cancel(t);
    }
    for (const started& f : files) {
        if (f.cancelled) {
            EXPECT_EQ(reader.take(f.t), k_unreadable);
        } else {
            EXPECT_EQ(wait(reader, f.t), try_file_crc32(f.path)) << f.path;
        }
    }
    EXPECT_EQ(reader.pending(), 0u);
}

}  // namespace
