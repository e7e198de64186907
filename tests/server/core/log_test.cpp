// The server log: line format, time prefix, escaping and concurrent writers.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core_fixture.h"
#include "server/core/log.h"

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace {

TEST(LogTimePrefix, KeepsLeadingZerosAndEnglishMonths) {
    EXPECT_EQ(log_time_prefix(ptime(date(2027, 3, 1), time_duration(0, 0, 9))),
              "[ 2027-Mar-01 00:00:09 ] ");
    EXPECT_EQ(log_time_prefix(ptime(date(2026, 12, 13), time_duration(9, 5, 7))),
              "[ 2026-Dec-13 09:05:07 ] ");
    EXPECT_EQ(log_time_prefix(ptime(date(2024, 10, 31), time_duration(23, 59, 59))),
              "[ 2024-Oct-31 23:59:59 ] ");
}

TEST(LogEscaping, ControlBytesCannotStartOrRewriteALine) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain /usr/bin/game", "plain /usr/bin/game"},
        {"a\nb", "a\\x0Ab"},
        {"a\r\n[ 2027-Mar-01 00:00:09 ] Admin logout",
         "a\\x0D\\x0A[ 2027-Mar-01 00:00:09 ] Admin logout"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[2Jdel\x7f", "\\x1B[2Jdel\\x7F"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // non-ASCII bytes pass unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.in), c.out);
}

class ServerLog : public ::testing::Test {
  protected:
    void SetUp() override {
        set_log_time_source([] { return ptime(date(2027, 3, 1), time_duration(0, 0, 9)); });
    }
    void TearDown() override {
        set_log_time_source({});
        g_log.close();
    }
};

TEST_F(ServerLog, LinesWithAndWithoutPrefix) {
    log_capture capture;
    g_log.line("Loading database...");
    g_log.timed_line("Program game\nfake runned");
    EXPECT_EQ(capture.text(),
              "Loading database...\n"
              "[ 2027-Mar-01 00:00:09 ] Program game\\x0Afake runned\n");
}

TEST_F(ServerLog, ClosedOrUnopenableLogWritesNothing) {
    g_log.line("nobody hears this");
    EXPECT_FALSE(g_log.is_open());
    EXPECT_FALSE(g_log.open_file("/nonexistent-dir/Logs/pladorn.log"));
    g_log.timed_line("still nothing");
    EXPECT_FALSE(g_log.is_open());
    EXPECT_EQ(g_log.captured(), "");
}

TEST_F(ServerLog, FileIsAppendedAndFlushedAtOnce) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("pladorn-log-test-" + std::to_string(::getpid()) + ".log");
    { std::ofstream(path) << "earlier line\n"; }
    ASSERT_TRUE(g_log.open_file(path.string()));
    g_log.timed_line("Admin logout");
    // Read while the log is still open: the line must already be on disk.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "earlier line\n[ 2027-Mar-01 00:00:09 ] Admin logout\n");
    g_log.close();
    std::filesystem::remove(path);
}

// A client can make the server log its texts, so the log must never be written through a link
// someone placed at its name, and its descriptor must not leak into programs the server starts.
TEST_F(ServerLog, LinkAtTheLogNameIsRefusedAndTheFileIsCloseOnExec) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("pladorn-log-link-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto target = dir / "target";
    { std::ofstream(target) << "precious\n"; }
    std::filesystem::create_symlink(target, dir / "pladorn.log");
    EXPECT_FALSE(g_log.open_file((dir / "pladorn.log").string()));
    EXPECT_NE(g_log.open_error(), "");
    g_log.line("must not land in the target");
    std::ifstream in(target);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "precious\n");

    ASSERT_TRUE(g_log.open_file((dir / "real.log").string()));
    bool found_cloexec = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == dir / "real.log") {
            const int fd = std::stoi(entry.path().filename().string());
            found_cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        }
    }
    EXPECT_TRUE(found_cloexec);
    g_log.close();
    std::filesystem::remove_all(dir);
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Past its size limit the log moves aside to the one older file, replacing the one before, and
// goes on in a new file; the last line of the older file and the first of the new one say so.
// So the log never takes more than twice its limit on disk, however much is logged.
TEST_F(ServerLog, PastItsLimitTheLogMovesAsideToOneOlderFile) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("pladorn-log-aside-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "pladorn.log").string();
    const std::string older = path + ".1";
    server_log log;
    log.set_size_limit(1);  // raised to the least limit
    ASSERT_TRUE(log.open_file(path));
    const std::uint64_t limit = server_log::min_size_limit;
    const std::string filler(99, 'x');
    std::uint64_t written = 0;
    int moves = 0;
    for (int i = 0; written < 5 * limit; ++i) {
        log.timed_line("line " + std::to_string(i) + " " + filler);
        written += 130;
        EXPECT_LE(std::filesystem::file_size(path), limit) << i;
        if (std::filesystem::exists(older) &&
            file_text(older).find("line " + std::to_string(i - 1) + " ") != std::string::npos &&
            file_text(path).find("line " + std::to_string(i) + " ") != std::string::npos &&
            file_text(path).find("line " + std::to_string(i - 1) + " ") == std::string::npos)
            ++moves;
    }
    EXPECT_GE(moves, 4);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);
    const std::string now = file_text(path);
    EXPECT_EQ(
        now.rfind("[ 2027-Mar-01 00:00:09 ] Log begun anew; the older lines are in " + older + "\n",
                  0),
        0u)
        << now;
    const std::string before = file_text(older);
    EXPECT_NE(before.find("] Log begun anew; "), std::string::npos) << "the one before replaced";
    const std::string last =
        "[ 2027-Mar-01 00:00:09 ] Log moved aside to " + older + "; it goes on in " + path + "\n";
    EXPECT_EQ(before.substr(before.size() - std::min(before.size(), last.size())), last);

    // Where it cannot move aside (a folder at the older file's name), it empties itself.
    std::filesystem::remove(older);
    std::filesystem::create_directories(older + "/held");
    for (int i = 0; i < 80; ++i) log.line("more " + filler);
    EXPECT_LE(std::filesystem::file_size(path), limit);
    EXPECT_NE(file_text(path).find("] Log emptied: it could not be moved aside ("),
              std::string::npos);
    log.close();
    std::filesystem::remove_all(dir);
}

TEST_F(ServerLog, ConcurrentWritersNeverInterleaveWithinALine) {
    log_capture capture;
    constexpr int threads = 4, lines = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            const std::string text(60, static_cast<char>('a' + t));
            for (int i = 0; i < lines; ++i) g_log.timed_line(text);
        });
    for (auto& w : writers) w.join();
    std::istringstream in(capture.text());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        const std::string prefix = "[ 2027-Mar-01 00:00:09 ] ";
        ASSERT_EQ(line.substr(0, prefix.size()), prefix);
        const std::string body = line.substr(prefix.size());
        ASSERT_EQ(body, std::string(60, body[0]));
    }
    EXPECT_EQ(count, threads * lines);
}

}  // namespace

// Lines that a connection without the login can cause: ten a minute, then one line a minute
// with the count of the rest, written once the minute is over even when no further line comes.
TEST_F(ServerLog, RateLimitedLinesGiveTenAMinuteAndThenTheirCount) {
    log_capture capture;
    std::chrono::steady_clock::time_point now{};
    log_rate_limit limit(g_log, "bad requests", 10, [&] { return now; });
    for (int i = 0; i < 81745; ++i) limit.line("Bad request " + std::to_string(i));
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "Bad request " + std::to_string(i) + "\n";
    EXPECT_EQ(capture.text(), expected);

    now += std::chrono::seconds(59);
    tick_log_rate_limits();
    EXPECT_EQ(capture.text(), expected) << "counted before its minute was over";
    now += std::chrono::seconds(1);
    tick_log_rate_limits();
    expected += "... and 81,735 more bad requests in the last minute\n";
    EXPECT_EQ(capture.text(), expected);
    tick_log_rate_limits();
    EXPECT_EQ(capture.text(), expected) << "counted twice";

    // A new minute: ten lines again, and a count of the rest written by the next line after it.
    now += std::chrono::seconds(5);
    for (int i = 0; i < 12; ++i) limit.line("again");
    now += std::chrono::seconds(61);
    limit.line("later");
    for (int i = 0; i < 10; ++i) expected += "again\n";
    expected += "... and 2 more bad requests in the last minute\nlater\n";
    EXPECT_EQ(capture.text(), expected);
}

TEST(LogThousands, GroupsOfThreeDigits) {
    EXPECT_EQ(with_thousands_separators(0), "0");
    EXPECT_EQ(with_thousands_separators(999), "999");
    EXPECT_EQ(with_thousands_separators(1000), "1,000");
    EXPECT_EQ(with_thousands_separators(81735), "81,735");
    EXPECT_EQ(with_thousands_separators(1234567), "1,234,567");
}
