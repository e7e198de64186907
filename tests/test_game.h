#pragma once

// Games for the tests that run real programs under a real server: copies of sleep that no
// other program on the machine can pass for, nor they for another.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace test_game {

// Writes a copy of `source` (/bin/sleep by default) to `path`, marked as this process's `tag`,
// and returns the path.
// The server takes a program for a copy of a game when its size and the checksum of its opening
// bytes (those before the first byte 0x1A, about 2 KB of sleep) agree: a tail changes only the
// size, so another test run's game of the same size would still be a copy, and a server of
// that run, run as root, would end this game. So the ELF header's padding (bytes 9 to 15), which
// nothing reads when the program runs, holds this process's id and a count of its games, as
// digits and letters that are never 0x1A or a CR; the tail keeps the size apart as before.
inline std::string write_test_game(const std::string& path, const std::string& tag,
                                   const std::string& source = "/bin/sleep") {
    static std::atomic<std::uint64_t> count{0};
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::uint64_t mark = static_cast<std::uint64_t>(::getpid()) * 8192 + count++ % 8192;
    constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
    for (std::size_t i = 9; i < 16 && i < bytes.size(); ++i, mark /= 32)
        bytes[i] = digits[mark % 32];
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << bytes << tag << '-' << ::getpid() << '-' << path;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

}  // namespace test_game
