/*
 * Tests read_text_file_capped, which reads a file as text limited to a byte cap, from its head or,
 * when the third argument is true, from its tail. Each call returns a capped_text whose ok(),
 * error, text and truncated the tests check. The text has CRLF turned into LF, NUL bytes dropped
 * and a final break added. Anything that is not a regular file fails with its path in the error. A
 * tail starts at a whole line, so a single line longer than the cap gives empty text.
 */
#include "client/proxy/log_reader.h"

#include <sys/stat.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

struct LinesCase {
    const char* name;
    std::string file;
    std::string text;
};

TEST(LogReader, LinesAreNormalized) {
    // A CR is kept where no LF follows it, yet a CR at the very end still gets a "\n" added,
    // because the file had no final break.
    const LinesCase cases[] = {
        {"empty", "", ""},
        {"crlf", "one\r\ntwo\r\n", "one\ntwo\n"},
        {"last line without break", "one\ntwo", "one\ntwo\n"},
        {"lone cr kept", "a\rb\r\n", "a\rb\n"},
        {"cr at the end", "a\r", "a\r\n"},
        {"nul dropped", std::string("a\0b\n\0\0", 7), "ab\n"},
        {"invalid utf-8 bytes kept", "caf\xe9\r\n", "caf\xe9\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const capped_text got = read_text_file_capped(dir.write("f.txt", c.file), 1024, true);
        EXPECT_TRUE(got.ok()) << c.name << ": " << got.error;
        EXPECT_EQ(got.text, c.text) << c.name;
        EXPECT_FALSE(got.truncated) << c.name;
    }
}

TEST(LogReader, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (dir.path() / "missing").string();
    // The FIFO, the directory itself, a missing path, a character device and the empty path must
    // each fail with empty text.
    for (const std::string& path :
         {fifo, dir.path().string(), missing, std::string("/dev/zero"), std::string()}) {
        // A FIFO without a writer would block a plain open forever: the read runs on its own
        // thread so that a hang fails the test instead of stalling the run.
        auto read =
            std::async(std::launch::async, [&] { return read_text_file_capped(path, 1024, true); });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << path;
        const capped_text got = read.get();
        EXPECT_FALSE(got.ok()) << path;
        EXPECT_NE(got.error.find(path), std::string::npos) << got.error;
        EXPECT_EQ(got.text, "") << path;
    }
}

TEST(LogReader, HugeFileGivesItsTailFromALineStart) {
    TempDir dir;
    std::string file;
    // Each raw line is "line N\r\n", at most 12 bytes, so trimming the tail to a line start leaves
    // well over 900 of the 1000 bytes.
    for (int i = 0; i < 100000; ++i) file += "line " + std::to_string(i) + "\r\n";
    const std::string path = dir.write("big.log", file);

    const capped_text tail = read_text_file_capped(path, 1000, true);
    ASSERT_TRUE(tail.ok());
    EXPECT_TRUE(tail.truncated);
    EXPECT_LE(tail.text.size(), 1000u);
    EXPECT_GT(tail.text.size(), 900u);
    EXPECT_EQ(tail.text.rfind("line 99999\n"), tail.text.size() - 11);
    // rfind with position 0 only matches at the start, which makes this a starts-with check.
    EXPECT_EQ(tail.text.rfind("line ", 0), 0u) << "starts at a whole line";

    const capped_text head = read_text_file_capped(path, 1000, false);
    ASSERT_TRUE(head.ok());
    EXPECT_TRUE(head.truncated);
    EXPECT_EQ(head.text.rfind("line 0\nline 1\n", 0), 0u);
    EXPECT_EQ(head.text.back(), '\n');
    EXPECT_EQ(head.text.find('\r'), std::string::npos);
}

TEST(LogReader, TailOfOneHugeLineIsEmptyNotCut) {
    TempDir dir;
    const std::string path = dir.write("one-line.log", std::string(5000, 'x'));
    const capped_text got = read_text_file_capped(path, 1000, true);
    EXPECT_TRUE(got.ok());
    EXPECT_TRUE(got.truncated);
    EXPECT_EQ(got.text, "");
}

TEST(LogReader, CapAtALineBoundaryKeepsTheWholeNextLine) {
    TempDir dir;
    // The cap starts exactly after "aaaa\n": "bbbb\n" is whole and stays.
    const std::string path = dir.write("f.log", "aaaa\nbbbb\n");
    // With cap 5 the tail window begins right after a "\n", so the whole last line stays. With cap
    // 4 the window is "bbb\n", a partial line, and it is dropped.
    EXPECT_EQ(read_text_file_capped(path, 5, true).text, "bbbb\n");
    EXPECT_EQ(read_text_file_capped(path, 4, true).text, "");
    EXPECT_EQ(read_text_file_capped(path, 5, false).text, "aaaa\n");
}

}  // namespace
