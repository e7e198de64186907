// Buffer and file checksums: the standard check value, continuation, and a file's checksum over
// every byte it holds, as stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "platform/file.h"
#include "tests/test_game.h"

namespace {

std::string text(const char* s, size_t n) {
    return std::string(s, n);
}

TEST(Crc32, BufferIsTheStandardCrcContinuedFromAValue) {
    EXPECT_EQ(crc32_buffer(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_buffer(0xDEADBEEF, "", 0), 0xDEADBEEFu);
    const uint32_t first = crc32_buffer(0x12345678, "1234", 4);
    EXPECT_EQ(crc32_buffer(first, "56789", 5), crc32_buffer(0x12345678, "123456789", 9));
}

class FileCrc : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("pladorn_crc_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static uint32_t of(const std::string& bytes) {
        return crc32_buffer(file_crc32_seed, bytes.data(), bytes.size());
    }

    std::filesystem::path dir_;
};

TEST_F(FileCrc, ChecksumsEveryByteAsStored) {
    // The blocks of a read are 64 KiB: contents that end on, before and after their edges.
    std::string spread(3 * 65536 + 1, '\0');
    for (size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<char>(i * 7 + i / 251);
    const std::string cases[] = {
        "",
        "hello",
        text("\x1A"
             "abc",
             4),
        text("ab\x1A"
             "cd\r\n",
             7),
        "a\r\nb\r\n",
        "a\rb",
        "ab\r",
        std::string(65535, 'a') + "\r\n" + std::string(10, 'b'),
        std::string(65536, 'x'),
        std::string(65537, 'x'),
        spread,
    };
    int n = 0;
    for (const std::string& content : cases) {
        SCOPED_TRACE(n);
        const std::string path = write("f" + std::to_string(n++), content);
        EXPECT_EQ(try_file_crc32(path), of(content));
        EXPECT_EQ(file_crc32(path), of(content));
    }
}

TEST_F(FileCrc, PinnedValues) {
    // The seed goes into zlib's crc32 as its running value; these pin that, and the empty file.
    EXPECT_EQ(file_crc32(write("check", "123456789")), 0xE34F7C78u);
    EXPECT_EQ(file_crc32(write("empty", "")), 0xDEADBEEFu);
    EXPECT_EQ(file_crc32((dir_ / "missing").string()), 0u);
}

TEST_F(FileCrc, FilesOfOneSizeDifferingOnlyAfterTheFirst0x1AAreApart) {
    // An old text-mode read stopped at 0x1A and folded CR LF, so these pairs shared a checksum.
    struct pair_case {
        std::string a, b;
    };
    const pair_case cases[] = {
        {text("MZ\x1A"
              "1",
              4),
         text("MZ\x1A"
              "2",
              4)},
        {std::string(1000, 'e') + '\x1A' + std::string(5000, 'l') + "one",
         std::string(1000, 'e') + '\x1A' + std::string(5000, 'l') + "two"},
        {"ab\r\n\x1A", "ab\r\n\x1B"},
        {"a\r\nb", "a\rb\n"},  // one size; CR LF is kept as two bytes, in its place
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        ASSERT_EQ(c.a.size(), c.b.size());
        const std::string a = write("a" + std::to_string(n), c.a);
        const std::string b = write("b" + std::to_string(n++), c.b);
        EXPECT_NE(file_crc32(a), file_crc32(b));
        EXPECT_EQ(file_crc32(a), of(c.a));
    }
    EXPECT_NE(file_crc32(write("crlf", "a\r\nb")), file_crc32(write("lf", "a\nb")));
}

TEST_F(FileCrc, TwoRealProgramsOfOneSizeAreApart) {
    const std::string a = (dir_ / "game-a").string();
    const std::string b = (dir_ / "game-b").string();
    test_game::write_twin_games(a, b, "pladorn-crc-test");
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    const std::string bytes_a((std::istreambuf_iterator<char>(in_a)), {});
    const std::string bytes_b((std::istreambuf_iterator<char>(in_b)), {});
    ASSERT_EQ(bytes_a.size(), bytes_b.size());
    ASSERT_LT(bytes_a.find('\x1A'), 4096u);
    EXPECT_EQ(bytes_a.substr(0, bytes_a.size() - 1), bytes_b.substr(0, bytes_b.size() - 1));
    EXPECT_NE(file_crc32(a), file_crc32(b));
    for (const std::string& path : {a, b}) EXPECT_EQ(std::system((path + " 0").c_str()), 0);
}

TEST_F(FileCrc, ADescriptorIsReadWholeWhereverItStands) {
    const std::string content = std::string(70000, 'p') + "tail";
    const platform::UniqueFd fd = platform::open_regular_file(write("f", content));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::lseek(fd.get(), 1234, SEEK_SET), 1234);
    EXPECT_EQ(try_fd_crc32(fd.get()), of(content));
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 1234);
}

TEST_F(FileCrc, ABlockwiseReadGivesTheWholeChecksumOrNothing) {
    using state = file_crc32_progress::state;
    const std::string content = std::string(1000, 'q') + "\x1A\r\n" + std::string(999, 'r');
    const std::string path = write("f", content);
    const platform::UniqueFd fd = platform::open_regular_file(path);
    ASSERT_TRUE(fd.valid());
    // Reads the file to its end in blocks of `block_bytes`; before the end there is no checksum.
    const auto read = [&](uint64_t size, size_t block_bytes) {
        std::vector<uint8_t> block(block_bytes);
        file_crc32_progress progress(size);
        state s;
        while ((s = progress.advance(fd.get(), block)) == state::reading)
            EXPECT_EQ(progress.checksum(), std::nullopt);
        EXPECT_EQ(progress.advance(fd.get(), block), s);  // the end is kept
        return progress.checksum();
    };
    EXPECT_EQ(read(content.size(), 7), of(content));
    EXPECT_EQ(read(content.size(), 65536), of(content));
    // A size that is not the file's means the file changed since the caller took it.
    for (const uint64_t size : {uint64_t{0}, uint64_t{1}, content.size() - 1, content.size() + 1,
                                content.size() + 70000}) {
        EXPECT_EQ(read(size, 7), std::nullopt) << size;
    }
    EXPECT_EQ(read(content.size(), 0), std::nullopt);
    // A descriptor that cannot be read.
    const platform::UniqueFd write_only = platform::open_file(path, O_WRONLY);
    ASSERT_TRUE(write_only.valid());
    EXPECT_EQ(try_fd_crc32(write_only.get()), std::nullopt);
}

// The older method's checksum, which old databases hold: the bytes a text-mode read delivered,
// up to the first 0x1A and with CR LF read as LF, also where a block of the read ends between
// the two.
TEST_F(FileCrc, TheOlderMethodChecksumsTheTextBeforeTheFirst0x1A) {
    struct text_case {
        std::string file;
        std::string text;  // what is checksummed
    };
    const std::string block(65535, 'b');
    const text_case cases[] = {
        {"", ""},
        {text("\x1A"
              "abc",
              4),
         ""},
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb\r\r\n", "a\rb\r\n"},
        {"ab\r", "ab\r"},
        {text("ab\r\x1A"
              "\n",
              5),
         "ab\r"},
        {text("a\r\nb\x1A\r\ncd\x1A", 10), "a\nb"},
        {block + "\r\nc", block + "\nc"},
        {block + "\rc", block + "\rc"},
        {block + "\r", block + "\r"},
        {block + text("\r\x1A", 2), block + "\r"},
        {block + "b" +
             text("\x1A"
                  "z",
                  2),
         block + "b"},
    };
    int n = 0;
    for (const text_case& c : cases) {
        SCOPED_TRACE(n);
        const platform::UniqueFd fd =
            platform::open_regular_file(write("t" + std::to_string(n++), c.file));
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(try_fd_text_crc32(fd.get(), c.file.size()), of(c.text));
    }
    // No byte past the size the caller took is read.
    const platform::UniqueFd fd = platform::open_regular_file(write("longer", "abcdef"));
    EXPECT_EQ(try_fd_text_crc32(fd.get(), 3), of("abc"));
    const platform::UniqueFd write_only = platform::open_file(write("w", "abc"), O_WRONLY);
    EXPECT_EQ(try_fd_text_crc32(write_only.get(), 3), std::nullopt);
}

TEST_F(FileCrc, WhatCannotBeReadIsUnknown) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string cases[] = {(dir_ / "missing").string(), dir_.string(), fifo, ""};
    for (const auto& path : cases) {
        EXPECT_EQ(try_file_crc32(path), std::nullopt) << path;  // a FIFO must not block
        EXPECT_EQ(file_crc32(path), unknown_checksum) << path;
    }
}

}  // namespace
