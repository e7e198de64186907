// Buffer and file checksums: the standard check value, continuation, and the file content as
// a text-mode read delivers it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/crc32.h"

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
    static uint32_t of(const std::string& delivered) {
        return crc32_buffer(file_crc32_seed, delivered.data(), delivered.size());
    }

    std::filesystem::path dir_;
};

TEST_F(FileCrc, ChecksumsWhatTextModeDelivered) {
    // A CR at byte 65535 is the last byte of the first 64 KiB block; its LF opens the next.
    const std::string lf_body = std::string(65535, 'a') + "\n" + std::string(10, 'b');
    const std::string crlf_body = std::string(65535, 'a') + "\r\n" + std::string(10, 'b');
    const std::string lone_cr_at_edge = std::string(65535, 'a') + "\rb";

    struct file_case {
        const char* name;
        std::string content;
        std::string delivered;
    };
    const file_case cases[] = {
        {"empty", "", ""},
        {"plain", "hello", "hello"},
        {"leading 0x1A",
         text("\x1A"
              "abc",
              4),
         ""},
        {"0x1A ends the content",
         text("ab\x1A"
              "cd\r\n",
              7),
         "ab"},
        {"CRLF becomes LF", "a\r\nb\r\n", "a\nb\n"},
        {"lone CR stays", "a\rb", "a\rb"},
        {"CR CR LF keeps the first CR", "a\r\r\nb", "a\r\nb"},
        {"CR at the end stays", "ab\r", "ab\r"},
        {"CR before 0x1A stays", text("a\r\x1A", 3), "a\r"},
        {"CRLF across the block boundary", crlf_body, lf_body},
        {"lone CR at the block boundary", lone_cr_at_edge, lone_cr_at_edge},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = write("f" + std::to_string(n++), c.content);
        EXPECT_EQ(file_crc32(path), of(c.delivered)) << c.name;
    }
    EXPECT_EQ(file_crc32(write("e", "")), 0xDEADBEEFu);
    EXPECT_EQ(file_crc32(write("crlf", crlf_body)), file_crc32(write("lf", lf_body)));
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
