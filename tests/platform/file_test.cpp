// Whether only a given user (and root) can change what a path names, and reads that leave no
// trace in the page cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(OnlyOwnerCanChange, FollowsTheWayFolderByFolderAndLinkByLink) {
    TempDir dir;  // the user's own, in the sticky temporary folder
    const uid_t me = ::geteuid();
    const std::string game = dir.write("game", "GAME");
    ::chmod(game.c_str(), 0755);
    fs::create_directories(dir.file("open"));
    ::chmod(dir.file("open").c_str(), 0777);
    const std::string in_open = dir.write("open/game", "GAME");
    fs::create_directories(dir.file("sticky"));
    ::chmod(dir.file("sticky").c_str(), 01777);
    const std::string in_sticky = dir.write("sticky/game", "GAME");
    const std::string shared = dir.write("shared", "GAME");
    ::chmod(shared.c_str(), 0666);
    fs::create_symlink(game, dir.file("link"));
    fs::create_symlink(in_open, dir.file("link-to-open"));
    fs::create_symlink("../game", dir.file("open/link-back"));

    struct path_case {
        std::string path;
        bool held;
    };
    const path_case cases[] = {
        {game, true},
        {dir.file("open/../game"), true},
        {dir.file("link"), true},
        {in_sticky, true},
        // Anybody may replace an entry of a folder that others may write to.
        {in_open, false},
        {dir.file("link-to-open"), false},
        {dir.file("open/link-back"), false},
        {shared, false},
        {dir.file("missing"), false},
        {"relative/game", false},
        {"", false},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(only_owner_can_change(c.path, me), c.held);
    }
    // Files of the user's own are held by nobody else but root.
    if (me != 0) {
        EXPECT_FALSE(only_owner_can_change(game, me + 1));
    } else {
        EXPECT_TRUE(only_owner_can_change(game, 12345));  // root's file: root alone changes it
        ASSERT_EQ(::chown(game.c_str(), 12345, 12345), 0);
        EXPECT_FALSE(only_owner_can_change(game, 0));
        EXPECT_TRUE(only_owner_can_change(game, 12345));
    }
}

// Which of the first `pages` pages of the file open at `fd` the page cache holds.
std::vector<bool> cached_pages(int fd, std::size_t pages) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* at = ::mmap(nullptr, pages * page, PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return {};
    std::vector<unsigned char> in(pages);
    const bool told = ::mincore(at, pages * page, in.data()) == 0;
    ::munmap(at, pages * page);
    if (!told) return {};
    std::vector<bool> cached(pages);
    for (std::size_t i = 0; i < pages; ++i) cached[i] = (in[i] & 1) != 0;
    return cached;
}

// The owner of a file can ask which of its pages are cached: a read of the server's must leave
// that as it was, whether the pages were cached, not cached or written and not yet on the disk,
// and give the file's bytes all the same.
TEST(ReadWithoutTrace, LeavesThePageCacheAsItWas) {
    TempDir dir;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::size_t pages = 64;
    const std::size_t tail = 1000;  // the file ends within its last page
    std::string bytes(pages * page - page + tail, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string path = dir.write("file", bytes);
    UniqueFd fd = open_file(path, O_RDWR);
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(sync_file(fd.get()), 0);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    if (cached_pages(fd.get(), pages) != std::vector<bool>(pages, false))
        GTEST_SKIP() << "the page cache of " << path << " cannot be emptied or seen (mincore)";
    // Some pages cached, by a read; one written and not yet on the disk.
    std::vector<char> scratch(page);
    for (std::size_t i : {3u, 4u, 9u, 40u})
        ASSERT_EQ(read_at(fd.get(), scratch.data(), page, i * page), static_cast<ssize_t>(page));
    const std::string written(page, 'w');
    ASSERT_EQ(::pwrite(fd.get(), written.data(), page, 20 * page), static_cast<ssize_t>(page));
    bytes.replace(20 * page, page, written);
    const std::vector<bool> before = cached_pages(fd.get(), pages);

    struct read_case {
        const char* what;
        std::uint64_t offset;
        std::size_t size;
    };
    const read_case cases[] = {
        {"a block across a cached and an uncached page", 4 * page + 100, page},
        {"a block of uncached pages, unaligned", 12 * page + 7, page},
        {"a block of whole uncached pages", 30 * page, 2 * page},
        {"a block across the written page", 19 * page + 10, page + 20},
        {"the file's end", bytes.size() - 10, page},
        {"past the file's end", bytes.size() + 1, page},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> got(c.size);
        const ssize_t n = read_without_trace(fd.get(), got.data(), c.size, c.offset);
        const std::size_t expected =
            c.offset >= bytes.size() ? 0 : std::min<std::size_t>(c.size, bytes.size() - c.offset);
        ASSERT_EQ(n, static_cast<ssize_t>(expected));
        if (expected > 0)
            EXPECT_EQ(std::string(got.data(), expected), bytes.substr(c.offset, expected));
        EXPECT_EQ(cached_pages(fd.get(), pages), before);
    }
}

}  // namespace
}  // namespace platform
