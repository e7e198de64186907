// The checksum reader: files read first or in turns on its threads give the checksum of
// try_fd_crc32, a huge file holds up no other, a cancel or the destructor ends a queued file and
// a read in progress without waiting for the rest of the file, sampled blocks tell a file of the
// same size apart with a few small reads, files waiting hold no descriptor, and a read that never
// returns holds up neither the other files, nor a game, nor the destructor.
//
// A "plug" is a sparse file of 4 TiB: read whole it would hold the reader's thread for far
// longer than a test may run, so a test that gets past one shows that it was not read whole.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bytes_read.h"
#include "common/crc32.h"
#include "core_fixture.h"
#include "enforcement_fixture.h"
#include "platform/file.h"
#include "platform/testing/eventually.h"
#include "server/core/checksum_reader.h"

// Reads through the descriptor in `g_held_fd`, and while `g_hold_marked` is set those of files
// that begin with k_hold_mark, do not return, as on a file system that does not answer, until
// `g_let_go` is set, or for ten seconds: a reader that waits for them fails its test instead of
// hanging it. Every other read is the system's.
namespace {

constexpr char k_hold_mark[] = "HOLD-ME!";
std::atomic<bool> g_hold_marked = false;
std::atomic<int> g_held_fd = -1;
std::atomic<int> g_held_reads = 0;  // reads held now
std::atomic<bool> g_let_go = false;

template <class Read>
ssize_t maybe_held(const char* name, int fd, void* buffer, size_t size, off_t offset) {
    static const auto real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, name));
    char head[sizeof k_hold_mark - 1] = {};
    const bool marked = g_hold_marked.load() && real(fd, head, sizeof head, 0) == sizeof head &&
                        std::string(head, sizeof head) == std::string(k_hold_mark, sizeof head);
    if (fd == g_held_fd.load() || marked) {
        ++g_held_reads;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!g_let_go.load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --g_held_reads;
    }
    return real(fd, buffer, size, offset);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    return maybe_held<decltype(&pread)>("pread", fd, buffer, size, offset);
}
extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
    return maybe_held<decltype(&pread64)>("pread64", fd, buffer, size, offset);
}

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

// The checksum in what `take` gives: nothing while the file is read, then the file's checksum
// or, where it could not be read, an empty one.
using taken_checksum = std::optional<std::optional<std::uint32_t>>;
taken_checksum checksum(const std::optional<checksum_reader::result>& r) {
    if (!r) return std::nullopt;
    return taken_checksum(std::in_place, r->checksum);
}
// What `checksum` gives for a result that is ready.
taken_checksum done(std::optional<std::uint32_t> value) {
    return taken_checksum(std::in_place, value);
}
const taken_checksum k_unreadable = done(std::nullopt);

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

bool fd_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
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

    // The bytes `write` gives a file of `size`.
    static std::string bytes_of_size(std::size_t size) {
        std::string bytes(size, '\0');
        std::uint32_t x = static_cast<std::uint32_t>(size) * 2654435761u + 1;
        for (char& b : bytes) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        return bytes;
    }
    // A file of `size` bytes that differ from block to block, 0x1A and CR LF among them.
    std::string write(const std::string& name, std::size_t size) {
        return put(name, bytes_of_size(size));
    }
    // A file of `bytes`, then a hole up to `size` where that is more.
    std::string put(const std::string& name, const std::string& bytes, std::size_t size = 0) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        if (size > bytes.size()) std::filesystem::resize_file(path, size);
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
    static checksum_reader::result wait_result(checksum_reader& reader, checksum_reader::ticket t) {
        std::optional<checksum_reader::result> r;
        EXPECT_TRUE(eventually([&] { return (r = reader.take(t)).has_value(); })) << t;
        return r ? *r : checksum_reader::result{};
    }
    // The checksum of `t`, waited for.
    static std::optional<std::uint32_t> wait(checksum_reader& reader, checksum_reader::ticket t) {
        return wait_result(reader, t).checksum;
    }

    std::filesystem::path dir_;
    std::string plug_;
};

TEST_F(ChecksumReader, SmallFilesAreReadFirstAndLargeOnesQueued) {
    checksum_reader reader(1u << 20);
    const std::string small = write("small", 1000);
    const std::string edge = write("edge", 1u << 20);
    const std::string large = write("large", (3u << 20) + 12345);
    for (const std::string& path : {small, edge})
        EXPECT_EQ(wait(reader, start(reader, path)), try_file_crc32(path)) << path;
    const checksum_reader::ticket t = start(reader, large);
    EXPECT_EQ(reader.pending(), 1u);
    EXPECT_EQ(wait(reader, t), try_file_crc32(large));
    ASSERT_TRUE(try_file_crc32(large).has_value());
    // A result is handed over once; the ticket is then forgotten.
    EXPECT_EQ(checksum(reader.take(t)), k_unreadable);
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
    // A file within the limit is read ahead of the plug's turns.
    const checksum_reader::ticket a = start(reader, at_once);
    EXPECT_EQ(wait(reader, a), try_file_crc32(at_once));
    // A file that came after the plug takes its turns beside it.
    const checksum_reader::ticket l = start(reader, later);
    EXPECT_EQ(wait(reader, l), try_file_crc32(later));
    EXPECT_EQ(checksum(reader.take(plug)), std::nullopt);

    // A file cancelled is closed, whether it waited for its turn or had it, and forgotten.
    platform::UniqueFd fd = open(dropped);
    const int dropped_fd = fd.get();
    const checksum_reader::ticket d = reader.start(std::move(fd), size_of(dropped));
    reader.cancel(d);
    EXPECT_TRUE(eventually([&] { return !fd_open(dropped_fd); }));
    EXPECT_EQ(checksum(reader.take(d)), k_unreadable);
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
            EXPECT_EQ(checksum(reader.take(f.t)), k_unreadable);
        } else {
            EXPECT_EQ(wait(reader, f.t), try_file_crc32(f.path)) << f.path;
        }
    }
    EXPECT_EQ(reader.pending(), 0u);
}

// Every file of a game's size that is no copy differs from the game at some sampled block, which
// a read of the blocks alone finds for a few KiB, and is not read whole; a file that agrees is,
// and its whole read gives the same digest for the game's bytes as the read of its blocks.
TEST_F(ChecksumReader, SampledBlocksTellAFileOfTheSameSizeApartForAFewSmallReads) {
    checksum_reader reader;
    constexpr std::size_t size = 3u << 20;
    constexpr std::size_t mib = 1u << 20;
    const std::string game_bytes = bytes_of_size(size);
    const std::string game = put("game", game_bytes);
    const checksum_reader::result whole = wait_result(reader, start(reader, game));
    ASSERT_EQ(whole.checksum, try_file_crc32(game));
    ASSERT_TRUE(whole.sample.has_value());
    const auto read_if_alike = [&](const std::string& path) {
        return wait_result(reader, reader.start(open(path), size_of(path), whole.sample));
    };
    EXPECT_EQ(read_if_alike(game), whole);
    EXPECT_EQ(read_if_alike(put("copy", game_bytes)), whole);

    struct decoy {
        const char* name;
        std::string bytes;  // then a hole up to the game's size
    };
    const decoy decoys[] = {
        {"a hole", ""},
        {"another program padded with a hole", bytes_of_size(100000)},
        {"the game's first and last MiB around a hole", game_bytes.substr(0, mib) +
                                                            std::string(size - 2 * mib, '\0') +
                                                            game_bytes.substr(size - mib)},
    };
    for (const decoy& d : decoys) {
        SCOPED_TRACE(d.name);
        const std::string path = put("decoy", d.bytes, size);
        const std::uint64_t before = reader.bytes_read();
        const checksum_reader::result r = read_if_alike(path);
        EXPECT_EQ(r.checksum, std::nullopt);
        EXPECT_TRUE(r.sample.has_value());
        EXPECT_NE(r.sample, whole.sample);
        EXPECT_LE(reader.bytes_read() - before, sample_plan::blocks * sample_plan::block_bytes);
    }
}

// The owner of a file may ask which of its pages are cached (mincore): the reads of its sampled
// blocks must not show there, or the owner would learn where the blocks lie.
TEST_F(ChecksumReader, TheSampledBlocksLeaveNoTraceInThePageCache) {
    checksum_reader reader;
    constexpr std::size_t size = 3u << 20;
    const std::string path = put("decoy", bytes_of_size(size));
    platform::UniqueFd fd = open(path);
    ASSERT_EQ(platform::sync_file(fd.get()), 0);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    const std::size_t pages = size / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(at, MAP_FAILED);
    const auto cached = [&] {
        std::vector<unsigned char> in(pages);
        if (::mincore(at, size, in.data()) != 0) return std::size_t{pages + 1};
        std::size_t n = 0;
        for (unsigned char c : in) n += c & 1;
        return n;
    };
    if (cached() != 0) {
        ::munmap(at, size);
        GTEST_SKIP() << "the page cache of " << path << " cannot be emptied or seen (mincore)";
    }
    const checksum_reader::result r = wait_result(reader, reader.start(open(path), size, 0));
    EXPECT_EQ(r.checksum, std::nullopt);  // its blocks differ: it is not read whole
    EXPECT_TRUE(r.sample.has_value());
    EXPECT_EQ(cached(), 0u);
    ::munmap(at, size);
}

TEST_F(ChecksumReader, AReadThatNeverReturnsHoldsUpNeitherTheOtherFilesNorTheDestructor) {
    log_capture log;
    const std::string held = write("held", 100000);
    const std::string other = write("other", 300000);
    const auto hold = [&] {
        g_let_go = false;
        platform::UniqueFd fd = open(held);
        g_held_fd = fd.get();
        return fd;
    };
    const auto let_go = [] {
        g_let_go = true;
        EXPECT_TRUE(eventually([] { return g_held_reads.load() == 0; }));
        g_held_fd = -1;
        // The thread that was held runs on into the state it shares, not into the reader.
        std::this_thread::sleep_for(50ms);
    };
    const auto destroyed_in = [](std::unique_ptr<checksum_reader>& reader) {
        const auto start = std::chrono::steady_clock::now();
        reader.reset();
        return std::chrono::steady_clock::now() - start;
    };

    auto reader = std::make_unique<checksum_reader>(0, 200ms);
    const checksum_reader::ticket t = reader->start(hold(), size_of(held));
    ASSERT_TRUE(eventually([] { return g_held_reads.load() == 1; }));
    // Another thread reads the other files, sampled blocks and whole.
    EXPECT_TRUE(wait_result(*reader, reader->start(open(other), size_of(other), 0)).sample);
    EXPECT_EQ(wait(*reader, start(*reader, other)), try_file_crc32(other));
    EXPECT_GE(reader->stuck_threads(), 1u);
    EXPECT_EQ(reader->take(t), std::nullopt);
    EXPECT_LT(destroyed_in(reader), 1s);
    let_go();
    EXPECT_EQ(count_of(log.text(), "has not returned for 0.2 s"), 1) << log.text();

    // Destroyed before the read is found held, it waits for it that long at most.
    reader = std::make_unique<checksum_reader>(0, 200ms);
    reader->start(hold(), size_of(held));
    ASSERT_TRUE(eventually([] { return g_held_reads.load() == 1; }));
    EXPECT_LT(destroyed_in(reader), 1s);
    let_go();
}

// Files handed in by the way to open them hold no descriptor while they wait: each is opened when
// its turn comes, and the reader is full at its bound. One that cannot be opened says so.
TEST_F(ChecksumReader, FilesWaitingHoldNoDescriptorAndAreBounded) {
    const std::string held = write("held", 100000);
    const std::string file = write("file", 300000);
    checksum_reader reader(0, 30s, sample_plan(1), 8);
    g_let_go = false;
    platform::UniqueFd fd = open(held);
    g_held_fd = fd.get();
    const checksum_reader::ticket plug = reader.start(std::move(fd), size_of(held));
    ASSERT_TRUE(eventually([] { return g_held_reads.load() == 1; }));
    std::atomic<int> opens = 0;
    const auto opener = [&] {
        ++opens;
        return platform::open_regular_file(file);
    };
    std::vector<checksum_reader::ticket> waiting;
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(reader.full()) << i;
        waiting.push_back(reader.start(opener, 0, size_of(file)));
    }
    EXPECT_TRUE(reader.full());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(opens.load(), 0);
    g_let_go = true;
    EXPECT_TRUE(eventually([] { return g_held_reads.load() == 0; }));
    g_held_fd = -1;
    EXPECT_EQ(wait(reader, plug), try_file_crc32(held));
    for (const checksum_reader::ticket t : waiting)
        EXPECT_EQ(wait(reader, t), try_file_crc32(file));
    EXPECT_FALSE(reader.full());
    const checksum_reader::result unopened =
        wait_result(reader, reader.start([] { return platform::UniqueFd(); }, 0, 5000));
    EXPECT_FALSE(unopened.opened);
    EXPECT_EQ(unopened.checksum, std::nullopt);
}

// A process whose file has a game's size and whose reads never return, started before the game:
// the main cycle reads no file itself, so the game started after it is ended, the process itself
// is held to the game's rule once its read is overdue, a copy started after it is ended too, and
// the stop does not wait for the read.
TEST_F(ChecksumReader, AHungFileHoldsUpNeitherTheGameNorACopyNorTheStop) {
    log_capture log;
    auto e = std::make_unique<enforcement_core>();
    platform::FakeProcesses& fake = *e->fakes.processes;
    // Small enough to be read ahead of the others, where a caller may wait for it.
    constexpr std::size_t size = 40000;
    std::string game(size, 'g');
    for (std::size_t i = 0; i < size; ++i) game[i] = static_cast<char>(i * 7 + i / 251);
    const std::string game_path = put("game", game);
    fake.set_file(game_path, game);
    std::int32_t id = 0;
    ASSERT_TRUE(e->add_blocked_program_known_by_its_file("Game", game_path, id));

    const auto asked_to_quit = [&](pid_t pid) {
        const std::vector<pid_t> asked = fake.quit_requests();
        return std::find(asked.begin(), asked.end(), pid) != asked.end();
    };
    // Passes, 100 ms apart as the main cycle makes them, until `pid` was asked to quit; false
    // after 40 passes or ten seconds.
    const auto ended = [&](pid_t pid) {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        for (int i = 0; i < 40 && std::chrono::steady_clock::now() < limit; ++i) {
            e->pass();
            if (asked_to_quit(pid)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    g_let_go = false;
    g_hold_marked = true;
    fake.set_file("/mnt/hung/tool", std::string(k_hold_mark) + std::string(size - 8, '\0'));
    e->start(100, "/mnt/hung/tool");
    ASSERT_TRUE(eventually([&] {
        e->pass();
        return g_held_reads.load() == 1;
    }));
    e->start(101, game_path);
    EXPECT_TRUE(ended(101)) << "the game at its path";
    EXPECT_TRUE(ended(100)) << "the file whose read hangs";
    fake.set_file("/home/u/copy", game);
    e->start(102, "/home/u/copy");
    EXPECT_TRUE(ended(102)) << "a copy";

    const auto stop_asked = std::chrono::steady_clock::now();
    e.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, 5s);
    g_hold_marked = false;
    g_let_go = true;
    EXPECT_TRUE(eventually([] { return g_held_reads.load() == 0; }));
    std::this_thread::sleep_for(50ms);
}

}  // namespace
