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

// The bytes of `source` (/bin/sleep by default) with the ELF header's padding (bytes 9 to 15),
// which nothing reads when the program runs, holding `mark` as digits and letters.
inline std::string marked_sleep(std::uint64_t mark, const std::string& source = "/bin/sleep") {
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
    for (std::size_t i = 9; i < 16 && i < bytes.size(); ++i, mark /= 32)
        bytes[i] = digits[mark % 32];
    return bytes;
}

// Writes `bytes` to `path` as a program its owner may run, and returns the path.
inline std::string write_program(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// Writes a copy of `source` (/bin/sleep by default) to `path`, marked as this process's `tag`,
// and returns the path.
// The server takes a program for a copy of a game when its size and the checksum of all its
// bytes agree, and a server of another test run, run as root, would end a copy of its game.
// So a tail that the loader ignores names the tag, this process and the path, and the ELF
// header's padding holds this process's id and a count of its games, which sets apart the
// games this process writes again at one path.
inline std::string write_test_game(const std::string& path, const std::string& tag,
                                   const std::string& source = "/bin/sleep") {
    static std::atomic<std::uint64_t> count{0};
    const std::uint64_t mark = static_cast<std::uint64_t>(::getpid()) * 8192 + count++ % 8192;
    return write_program(
        path, marked_sleep(mark, source) + tag + '-' + std::to_string(::getpid()) + '-' + path);
}

// Writes two games of one size to `a` and `b` that agree byte for byte up to the last: their
// first byte 0x1A (in sleep's opening 2 KB) and everything after it up to the last byte of
// their tail, 'a' in one and 'b' in the other. Only a checksum of every byte tells them apart.
inline void write_twin_games(const std::string& a, const std::string& b, const std::string& tag) {
    const std::string common = marked_sleep(static_cast<std::uint64_t>(::getpid())) + tag + '-' +
                               std::to_string(::getpid()) + '-';
    write_program(a, common + 'a');
    write_program(b, common + 'b');
}

}  // namespace test_game
