// No way round the file: the server program, run as root against real processes, ends a blocked
// game however its process hides the file it runs from the exe link. The game run by the
// dynamic loader, whose exe link names the loader, alone or beside a program planted where the
// loader's program would lie; a copy deeper than the kernel's path limit, whose link cannot be
// read; a game whose folder is moved that deep while it runs; a game whose first thread has
// ended, whose link cannot be read while the process runs on, also behind ended threads that a
// tracer holds; a copy that a mount namespace shows at "/g", a path too short to name a
// program; and the game that a loader's process maps behind many other files, or late.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blocked_game_fixture.h"
#include "platform/file.h"
#include "platform/testing/elf_program.h"
#include "platform/testing/eventually.h"
#include "platform/testing/held_threads.h"
#include "protocol_client.h"
#include "server_fixture.h"
#include "tests/test_game.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::eventually;
using std::chrono::steady_clock;

// Folders nested this deep, each name this long, make a path longer than the kernel's limit
// (PATH_MAX, 4096 bytes).
constexpr int kDeepLevels = 22;
const std::string kDeepName(200, 'd');

// Where the build id of the ELF file `bytes` starts, when it has one of `length` bytes or more.
std::optional<std::size_t> build_id_at(const std::string& bytes, std::size_t length) {
    for (const Elf64_Phdr& segment : platform::elf_segments(bytes)) {
        if (segment.p_type != PT_NOTE || segment.p_offset + segment.p_filesz > bytes.size())
            continue;
        std::size_t at = segment.p_offset;
        const std::size_t end = segment.p_offset + segment.p_filesz;
        Elf64_Nhdr note;
        while (at + sizeof(note) <= end) {
            std::memcpy(&note, bytes.data() + at, sizeof(note));
            const std::size_t name = at + sizeof(note);
            const std::size_t description = name + (note.n_namesz + 3) / 4 * 4;
            at = description + (note.n_descsz + 3) / 4 * 4;
            if (at > end) break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                bytes.compare(name, 4, std::string("GNU\0", 4)) == 0 && note.n_descsz >= length)
                return description;
        }
    }
    return std::nullopt;
}

// The mark that tells the test games apart (tests/test_game.h) lies in the ELF header's
// padding, which the kernel ignores but the dynamic loader refuses to run; a game that the
// loader runs has the padding back to zeros and the mark in its build id, which nothing reads
// when it runs, and which lies as well in the opening bytes the server checks. Empty when the
// game has no build id.
std::string loadable_game(const std::string& path) {
    write_game_file(path);
    std::string bytes = temp_installation::read_file(path);
    constexpr std::size_t kMark = 9, kMarkLength = 7;  // e_ident[EI_PAD..]
    const std::optional<std::size_t> id = build_id_at(bytes, kMarkLength);
    if (!id) return "";
    bytes.replace(*id, kMarkLength, bytes.substr(kMark, kMarkLength));
    bytes.replace(kMark, kMarkLength, kMarkLength, '\0');
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

platform::UniqueFd open_folder(int parent, const std::string& name) {
    return platform::UniqueFd(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Makes kDeepLevels folders named kDeepName, each in the one before, under `base`, one at a time
// by descriptor since their whole path is too long for a path call; a descriptor of the last.
platform::UniqueFd make_deep_folders(const std::string& base) {
    fs::create_directories(base);
    platform::UniqueFd folder = open_folder(AT_FDCWD, base);
    for (int level = 0; level < kDeepLevels && folder.valid(); ++level) {
        if (::mkdirat(folder.get(), kDeepName.c_str(), 0755) != 0) return platform::UniqueFd();
        folder = open_folder(folder.get(), kDeepName);
    }
    return folder;
}

// Copies the file at `from` into the folder `folder` as `name`, executable.
bool copy_into(const std::string& from, int folder, const std::string& name) {
    const std::string bytes = temp_installation::read_file(from);
    platform::UniqueFd out(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    return out.valid() &&
           ::write(out.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Removes `name` in `parent` with everything in it, by descriptor, so that a tree deeper than
// the path limit goes too.
void remove_tree_at(int parent, const std::string& name) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno != EISDIR) return;
    platform::UniqueFd folder = open_folder(parent, name);
    if (!folder.valid()) return;
    std::vector<std::string> names;
    if (DIR* dir = ::fdopendir(::dup(folder.get()))) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string n = entry->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(dir);
    }
    for (const std::string& n : names) remove_tree_at(folder.get(), n);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The command that runs "<folder>/<kDeepName>/.../<kDeepName>/<name> 60": a shell that goes
// down one folder at a time (-P: by the folder itself, not by the path it has come by) and
// replaces itself with the program.
std::vector<std::string> run_deep(const std::string& base, const std::string& name) {
    std::string script = "cd -P \"$0\"";
    for (int level = 0; level < kDeepLevels; ++level) script += " && cd -P " + kDeepName;
    script += " && exec ./" + name + " 60";
    return {"/bin/sh", "-c", script, base};
}

// A folder that every user may read, removed with what it holds.
class open_folder_for_all {
  public:
    open_folder_for_all() {
        std::string pattern = (fs::temp_directory_path() / "pladorn-hidden-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
        if (!path_.empty()) ::chmod(path_.c_str(), 0755);
    }
    ~open_folder_for_all() {
        if (!path_.empty()) remove_tree_at(AT_FDCWD, path_);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The program `name` found in the folders of PATH; empty when none is there.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= folders.size();) {
        std::size_t to = folders.find(':', from);
        if (to == std::string::npos) to = folders.size();
        const std::string candidate = folders.substr(from, to - from) + "/" + name;
        if (to > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return "";
}

// What puts a process in a mount namespace of its own where that can be done: as root, nobody
// in a user namespace of its own (what any desktop user can do), else root itself; as another
// user, that user in a user namespace. Empty when none works here.
std::vector<std::string> find_namespace_command() {
    const bool root = ::geteuid() == 0;
    std::vector<std::vector<std::string>> tries;
    if (root)
        tries.push_back({find_program("setpriv"), "--reuid=65534", "--regid=65534",
                         "--clear-groups", "unshare", "-Urm"});
    tries.push_back(root ? std::vector<std::string>{find_program("unshare"), "-m"}
                         : std::vector<std::string>{find_program("unshare"), "-Urm"});
    for (const auto& command : tries) {
        if (command.front().empty()) continue;
        std::string probe;
        for (const std::string& word : command) probe += word + " ";
        probe += "sh -c 'mount -t tmpfs t /tmp' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return command;
    }
    return {};
}

const std::vector<std::string>& namespace_command() {
    static const std::vector<std::string> command = find_namespace_command();
    return command;
}

// The script run in the new namespace as `sh -c SCRIPT MOUNT COPY`: a tmpfs at MOUNT becomes
// the root, with the copy at /g and the machine's libraries reached through the old root, and
// the copy replaces the shell.
const char kTwoCharacterScript[] =
    "set -e; PATH=\"$PATH:/usr/sbin:/sbin\"; mount -t tmpfs t \"$0\"; cp \"$1\" \"$0/g\"; cd "
    "\"$0\"; mkdir old;"
    " ln -s old/usr usr; ln -s usr/lib lib; ln -s usr/lib64 lib64; ln -s old/etc etc;"
    " pivot_root . old; exec /g 60";

// What the exe link of `pid` reads, for a failure's message.
std::string exe_link(pid_t pid) {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? "unreadable (" + error.message() + ")" : "\"" + exe.string() + "\"";
}

using processes = std::vector<std::unique_ptr<child_process>>;

processes just(std::vector<std::string> argv) {
    processes started;
    started.push_back(std::make_unique<child_process>(std::move(argv)));
    return started;
}

class HiddenFile : public blocked_game_test {
  protected:
    void TearDown() override {
        blocked_game_test::TearDown();
        // Deeper than a path can reach: the installation's own clean-up cannot remove these.
        remove_tree_at(AT_FDCWD, installation_.dir() + "/deep");
    }

    // Adds the game written at original_ under a rule of its own.
    void add_game() { blocked_game_test::add_game(original_); }

    // The time until `process` has ended, up to `limit`; whether the log said that the game
    // closed while the process still ran goes to `closed_while_running`.
    std::chrono::milliseconds time_to_end(child_process& process,
                                          std::chrono::milliseconds limit = 5s,
                                          bool* closed_while_running = nullptr) const {
        const auto start = steady_clock::now();
        eventually(
            [&] {
                // The log first: a line read before the process is seen to run was written
                // while it ran.
                const bool closed = closed_while_running && log_has("Program Game closed");
                if (process.ended_by() != 0) return true;
                if (closed) *closed_while_running = true;
                return false;
            },
            limit, 5ms);
        return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
    }

    // The log names the game as running or as found in a copy.
    bool log_names_game() const {
        return log_has("Program Game runned") || log_has("Found copy of Game");
    }

    std::string original_;
    open_folder_for_all open_to_all_;
};

// Where a case runs its game.
struct place {
    std::string original;     // the game's file, as added
    std::string elsewhere;    // a folder for copies
    std::string deep_base;    // the folder under which deep folders go
    std::string open_to_all;  // a folder that every user may read
};

// One way of hiding the file: the game it needs, why it cannot be done here (empty when it
// can), and how it starts the blocked game, the process to be ended last.
struct hidden_case {
    const char* name;
    std::function<std::string(const std::string& path)> write_game;
    std::function<std::string(const place&)> unavailable;
    std::function<processes(const place&)> start;
};

void PrintTo(const hidden_case& c, std::ostream* os) {
    *os << c.name;
}

// A copy of the program whose first thread ends, as unique as the other games.
std::string first_thread_ending_game(const std::string& path) {
    return test_game::write_test_game(path, "pladorn-test-game", PLADORN_FIRST_THREAD_ENDS);
}

std::string no_interpreter(const place& at) {
    // A user may not open the files that another process maps (/proc/<pid>/map_files): a
    // server run as a user knows such a process by the loader's own file.
    if (::geteuid() != 0) return "only root may open the program that a dynamic loader maps";
    if (at.original.empty()) return "the game has no build id to hold its mark";
    return platform::dynamic_loader_of(at.original).empty()
               ? "the game names no dynamic loader that exists"
               : "";
}

processes through_loader(const std::string& program, const std::string& original) {
    return just({platform::dynamic_loader_of(original), program, "60"});
}

// The game run by the dynamic loader with a library preloaded that maps a program linked at a
// fixed address below everything, where the loader's program would lie.
processes through_loader_beside_a_planted_program(const std::string& original) {
    return just({"/usr/bin/env", std::string("LD_PRELOAD=") + PLADORN_PLANT,
                 std::string("PLADORN_PLANTED_FILE=") + PLADORN_FIXED_ADDRESS_PROGRAM,
                 platform::dynamic_loader_of(original), original, "60"});
}

const hidden_case hidden_cases[] = {
    {"TheGameRunByTheDynamicLoader", loadable_game, no_interpreter,
     [](const place& at) { return through_loader(at.original, at.original); }},
    {"ACopyRunByTheDynamicLoader", loadable_game, no_interpreter,
     [](const place& at) {
         const std::string copy = at.elsewhere + "/loaded-copy";
         fs::copy_file(at.original, copy);
         return through_loader(copy, at.original);
     }},
    {"TheGameRunByTheDynamicLoaderBesideAPlantedProgram", loadable_game, no_interpreter,
     [](const place& at) { return through_loader_beside_a_planted_program(at.original); }},
    {"ACopyDeeperThanThePathLimit", write_game_file, nullptr,
     [](const place& at) {
         const platform::UniqueFd deepest = make_deep_folders(at.deep_base);
         EXPECT_TRUE(deepest.valid() && copy_into(at.original, deepest.get(), "c"))
             << "cannot make the deep copy: " << std::strerror(errno);
         return just(run_deep(at.deep_base, "c"));
     }},
    {"TheGameWhoseFirstThreadEnded", first_thread_ending_game, nullptr,
     [](const place& at) {
         return just({at.original, "60"});
     }},
    {"ACopyWhoseFirstThreadEnded", first_thread_ending_game, nullptr,
     [](const place& at) {
         const std::string copy = at.elsewhere + "/first-thread-copy";
         fs::copy_file(at.original, copy);
         return just({copy, "60"});
     }},
    {"ACopyAtATwoCharacterPathInANamespace", write_game_file,
     [](const place&) -> std::string {
         if (namespace_command().empty())
             return "no mount namespace can be made here (neither a user namespace for nobody "
                    "nor, as root, a mount namespace)";
         return "";
     },
     [](const place& at) {
         // Outside the installation, which only root may enter: nobody copies the game.
         const std::string copy = at.open_to_all + "/copy";
         fs::copy_file(at.original, copy);
         fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
         fs::create_directory(at.open_to_all + "/root", at.open_to_all);
         std::vector<std::string> argv = namespace_command();
         argv.push_back("sh");
         argv.push_back("-c");
         argv.push_back(kTwoCharacterScript);
         argv.push_back(at.open_to_all + "/root");
         argv.push_back(copy);
         return just(argv);
     }},
};

class HiddenFileCase : public HiddenFile, public ::testing::WithParamInterface<hidden_case> {};

TEST_P(HiddenFileCase, TheBlockedGameIsEndedWithinASecond) {
    const hidden_case& c = GetParam();
    original_ = c.write_game(games_ + "/Game");
    const place at{original_, elsewhere_, installation_.dir() + "/deep", open_to_all_.path()};
    if (c.unavailable) {
        const std::string why = c.unavailable(at);
        if (!why.empty()) GTEST_SKIP() << why;
    }
    add_game();
    block();
    const processes started = c.start(at);
    child_process& hidden = *started.back();
    const auto lived = time_to_end(hidden);
    EXPECT_GT(hidden.ended_by(), 0) << "not ended by a signal (-1: it exited, 0: it runs, its exe "
                                    << "link " << exe_link(hidden.pid()) << ")\n"
                                    << installation_.read_log();
    EXPECT_LT(lived, 1s) << installation_.read_log();
    EXPECT_TRUE(log_names_game()) << installation_.read_log();
}

INSTANTIATE_TEST_SUITE_P(Ways, HiddenFileCase, ::testing::ValuesIn(hidden_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The server reads the whole process directory every ten listings (a second), not once a
// minute, so that a test sees one soon.
class HiddenFileFullListing : public HiddenFile {
  protected:
    std::map<std::string, std::string> server_env() const override {
        return {{"PLADORN_FULL_LISTING_PASSES", "10"}};
    }
};

TEST_F(HiddenFileFullListing, TheGameWhoseFolderIsMovedDeeperThanThePathLimitIsEnded) {
    original_ = write_game_file(games_ + "/Game");
    add_game();
    child_process game({original_, "60"});
    ASSERT_TRUE(eventually([&] { return log_has("Program Game runned"); }, 5s))
        << installation_.read_log();
    const platform::UniqueFd deepest = make_deep_folders(installation_.dir() + "/deep");
    ASSERT_TRUE(deepest.valid()) << std::strerror(errno);
    ASSERT_EQ(::renameat(AT_FDCWD, games_.c_str(), deepest.get(), "games"), 0)
        << std::strerror(errno);
    // A full listing or more (ten passes of 100 ms each) sees the game at its new depth.
    bool closed_while_running = false;
    time_to_end(game, 2s, &closed_while_running);
    ASSERT_EQ(game.ended_by(), 0) << "the game ended before it was blocked\n"
                                  << installation_.read_log();
    block();
    // At the latest by the next full listing's pass, and a second after it.
    const auto lived = time_to_end(game, 5s, &closed_while_running);
    EXPECT_GT(game.ended_by(), 0) << installation_.read_log();
    EXPECT_LT(lived, 2s) << installation_.read_log();
    EXPECT_FALSE(closed_while_running) << "the log says the game closed while it ran\n"
                                       << installation_.read_log();
}

// A tracer (a debugger, or a program of the user's own) keeps each traced thread of a game that
// ends, unreaped, in its thread list: eight of them before the one that runs, and then the first
// thread ends. The game stays listed, is never logged as closed while it runs, and is ended
// once blocked.
TEST_F(HiddenFile, TheGameWhoseFirstThreadEndedBehindEightHeldThreadsIsEnded) {
    original_ = first_thread_ending_game(games_ + "/Game");
    add_game();
    child_process game({original_, "60", "8"});
    ASSERT_TRUE(eventually([&] { return log_has("Program Game runned"); }, 5s)) << log();
    platform::HeldThreads held(game.pid(), "held", 8);
    ASSERT_TRUE(held.holding());
    // The first thread ends after the held ones: then only the last thread runs.
    ASSERT_TRUE(eventually([&] { return exe_link(game.pid()).starts_with("unreadable"); }, 5s));
    std::this_thread::sleep_for(300ms);  // passes read the process anew
    EXPECT_FALSE(log_has("Program Game closed")) << "while it runs\n" << log();
    block();
    const auto start = steady_clock::now();
    eventually([&] { return held.only_held_left(); }, 5s, 5ms);
    const auto lived = steady_clock::now() - start;
    held.release();
    EXPECT_TRUE(eventually([&] { return game.ended_by() > 0; }, 1s)) << "not ended by a signal\n"
                                                                     << log();
    EXPECT_LT(lived, 2s) << log();
}

// A loader's process that maps the game itself, through a preloaded library, beside a harmless
// program that the loader runs: behind 70 small files mapped at lower addresses, which a bound
// on the files looked at would take first, and 2 s after its start, long after the look at a new
// process. Each is ended within 2 s of mapping the game.
struct mapped_game_case {
    const char* name;
    int beside;    // small files mapped beside the game
    int after_ms;  // when the game is mapped
};

class MappedGame : public HiddenFile, public ::testing::WithParamInterface<mapped_game_case> {};

TEST_P(MappedGame, TheLoadersProcessIsEndedWithinTwoSecondsOfMappingTheGame) {
    const mapped_game_case& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "only root may open the files another process maps";
    original_ = write_game_file(games_ + "/Game");
    const std::string loader = platform::dynamic_loader_of("/bin/sleep");
    if (loader.empty()) GTEST_SKIP() << "sleep names no dynamic loader that exists";
    const std::string beside = elsewhere_ + "/beside";
    fs::create_directories(beside);
    for (int i = 0; i < c.beside; ++i)
        std::ofstream(beside + "/small" + std::to_string(i)) << "small file " << i;
    add_game();
    block();
    std::vector<std::string> argv = {"/usr/bin/env", std::string("LD_PRELOAD=") + PLADORN_PLANT,
                                     "PLADORN_MAPPED_GAME=" + original_,
                                     "PLADORN_MAPPED_BESIDE=" + beside};
    if (c.after_ms > 0) argv.push_back("PLADORN_MAPPED_AFTER_MS=" + std::to_string(c.after_ms));
    for (const std::string& word : {loader, std::string("/bin/sleep"), std::string("60")})
        argv.push_back(word);
    child_process process(argv);
    const auto lived = time_to_end(process, std::chrono::milliseconds(c.after_ms) + 5s);
    EXPECT_GT(process.ended_by(), 0) << "not ended by a signal\n" << log();
    EXPECT_LT(lived, std::chrono::milliseconds(c.after_ms) + 2s) << log();
}

const mapped_game_case mapped_game_cases[] = {
    {"BehindSeventySmallFiles", 70, 0},
    {"TwoSecondsAfterItsStart", 0, 2000},
};

INSTANTIATE_TEST_SUITE_P(Loader, MappedGame, ::testing::ValuesIn(mapped_game_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
