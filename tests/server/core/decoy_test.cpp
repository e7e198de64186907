// Files of a game's size that are no copies of it (decoys) cost the look at their processes a few
// small reads each, also when they are run again after a chmod, and a copy among them is still
// found.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bytes_read.h"
#include "common/crc32.h"
#include "enforcement_fixture.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_processes.h"

namespace {

using namespace std::chrono_literals;

// `size` bytes that differ from block to block, of their own for each `seed`.
std::string bytes_of(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& b : bytes) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return bytes;
}

// `bytes` with its last four bytes set so that the file's checksum (file_crc32_seed on) is
// `target`: after four bytes the register of a CRC-32 holds nothing of what it held before, so
// the four table rows that lead to `target` are found backwards, and the bytes that choose them
// forwards.
std::string made_to_match(std::string bytes, std::uint32_t target) {
    const z_crc_t* const table = get_crc_table();
    const std::size_t at = bytes.size() - 4;
    std::uint32_t indices[4];
    std::uint32_t r = ~target;
    for (int k = 3; k >= 0; --k) {
        std::uint32_t i = 0;
        while ((table[i] >> 24) != (r >> 24)) ++i;
        indices[k] = i;
        r = (r ^ table[i]) << 8;
    }
    r = ~crc32_buffer(file_crc32_seed, bytes.data(), at);
    for (int k = 0; k < 4; ++k) {
        bytes[at + k] = static_cast<char>((r ^ indices[k]) & 0xFF);
        r = table[indices[k]] ^ (r >> 8);
    }
    return bytes;
}

// Runs `path` under `pid` and passes until the look at it is over: the bytes it cost.
std::uint64_t cost_of_a_run(enforcement_core& e, pid_t pid, const std::string& path) {
    const std::uint64_t before = bytes_read();
    e.start(pid, path);
    EXPECT_TRUE(platform::eventually(
        [&] {
            e.pass();
            return e.core->undecided_copies().empty() &&
                   e.core->processes.checksums().pending() == 0;
        },
        10s, 1ms));
    return bytes_read() - before;
}

// Adds `game` as a blocked program known by its file, written to a folder of `folder`'s name
// that is then removed, so that the file can never be read again: the game's path, or nothing
// where the program could not be added.
std::string add_game_then_remove_its_file(enforcement_core& e, const std::string& folder,
                                          const std::string& game) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (folder + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string game_path = (dir / "game").string();
    std::ofstream(game_path, std::ios::binary) << game;
    std::int32_t id = 0;
    const bool added = e.add_blocked_program_known_by_its_file("Game", game_path, id);
    std::filesystem::remove_all(dir);
    return added ? game_path : std::string();
}

// Runs a copy of `game` with `run` (which takes the next pid) and expects that its process,
// the one under `pid` afterwards, and no other was asked to quit.
template <typename Run>
void expect_a_copy_asked_to_quit(platform::FakeProcesses& fake, const std::string& game,
                                 const Run& run, const pid_t& pid) {
    fake.set_file("/home/u/copy", game);
    run("/home/u/copy");
    const std::vector<pid_t> asked = fake.quit_requests();
    EXPECT_FALSE(asked.empty());
    EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [&](pid_t p) { return p == pid; }));
}

TEST(Decoys, AFileMadeToHaveTheGamesSizeAndChecksumHidesNoCopyAfterIt) {
    constexpr std::size_t size = 3u << 20;
    enforcement_core e;
    platform::FakeProcesses& fake = *e.fakes.processes;
    const std::string game = bytes_of(size, 1);
    const std::uint32_t checksum = crc32_buffer(file_crc32_seed, game.data(), game.size());
    // A game whose size and checksum came from a database without its sampled blocks: every
    // file of its size is read whole, and one made to its checksum is held to its rule.
    const std::int32_t id = e.add_program("Game", "/nowhere/game");
    program p = e.core->find_program(id);
    p.size = static_cast<std::uint32_t>(size);
    p.checksum = checksum;
    e.core->restore_program(id, p);
    e.rule_of_program(id).intervals.clear();

    const std::string made = made_to_match(std::string(size, '\0'), checksum);
    ASSERT_EQ(crc32_buffer(file_crc32_seed, made.data(), made.size()), checksum);
    const auto run = [&](pid_t pid, const std::string& path) {
        e.start(pid, path);
        EXPECT_TRUE(platform::eventually(
            [&] {
                e.pass();
                const std::vector<pid_t> asked = fake.quit_requests();
                return std::find(asked.begin(), asked.end(), pid) != asked.end();
            },
            10s, 1ms))
            << path << " was not taken for the game";
    };
    fake.set_file("/home/u/made", made);
    run(101, "/home/u/made");
    fake.set_file("/home/u/copy", game);
    run(102, "/home/u/copy");
}

TEST(Decoys, AFileOfTheGamesSizeThatIsNoCopyIsNotReadWholeNorAfterAChmod) {
    constexpr std::size_t size = 3u << 20;
    constexpr std::size_t mib = 1u << 20;
    enforcement_core e;
    platform::FakeProcesses& fake = *e.fakes.processes;
    const std::string game = bytes_of(size, 1);
    const std::string game_path = add_game_then_remove_its_file(e, "pladorn-decoys", game);
    ASSERT_FALSE(game_path.empty());

    pid_t pid = 100;
    const auto run = [&](const std::string& path) { return cost_of_a_run(e, ++pid, path); };
    struct decoy {
        const char* name;
        std::string bytes;
    };
    const decoy decoys[] = {
        {"a hole", std::string(size, '\0')},
        {"another program padded to the size", bytes_of(100000, 2) + std::string(size - 100000, 0)},
        {"the game's first and last MiB around a hole",
         game.substr(0, mib) + std::string(size - 2 * mib, '\0') + game.substr(size - mib)},
    };
    for (const decoy& d : decoys) {
        SCOPED_TRACE(d.name);
        const std::string path = "/home/u/decoy-" + std::to_string(pid);
        fake.set_file(path, d.bytes);
        EXPECT_LT(run(path), size / 8);
        fake.touch_file(path);
        EXPECT_LT(run(path), size / 8) << "after a chmod";
    }
    EXPECT_TRUE(fake.quit_requests().empty());

    expect_a_copy_asked_to_quit(fake, game, run, pid);

    // At the game's own path, which others can change (its folder is gone), a process is the
    // game by its path; whether its file is the game's, which only its content could make it,
    // is told by the sampled blocks too.
    fake.set_file(game_path, decoys[0].bytes);
    EXPECT_LT(run(game_path), size / 8) << "at the game's path";
}

// The game's sampled blocks go with the database: after a restart, where its file cannot be
// read again (its path is gone, or others can change it), a file of its size that is no copy
// still costs only the reads of its blocks, and a copy is still found.
TEST(Decoys, TheGamesBlocksSurviveARestart) {
    constexpr std::size_t size = 3u << 20;
    const std::string game = bytes_of(size, 1);
    memory_stream database;
    {
        enforcement_core before;
        ASSERT_FALSE(add_game_then_remove_its_file(before, "pladorn-restart", game).empty());
        static_cast<zr_core_base&>(*before.core).save(database);
    }

    enforcement_core e;
    memory_stream from(database.bytes());
    static_cast<zr_core_base&>(*e.core).load(from);
    e.core->take_identities_at_start();
    platform::FakeProcesses& fake = *e.fakes.processes;
    pid_t pid = 100;
    const auto run = [&](const std::string& path) { return cost_of_a_run(e, ++pid, path); };
    fake.set_file("/home/u/hole", std::string(size, '\0'));
    EXPECT_LT(run("/home/u/hole"), size / 8);
    EXPECT_TRUE(fake.quit_requests().empty());
    expect_a_copy_asked_to_quit(fake, game, run, pid);
}

}  // namespace
