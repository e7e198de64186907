// The core's process scan: copies, starts and stops, history, and closing forbidden programs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "enforcement_fixture.h"
#include "platform/testing/fake_processes.h"
#include "server/core/log.h"

namespace {

using boost::posix_time::seconds;

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// True when `line` appears as a whole line with the time prefix before it.
bool has_timed_line(const std::string& log, const std::string& line) {
    return log.find(" ] " + line + "\n") != std::string::npos;
}

// True when `line` appears as a whole line without prefix.
bool has_plain_line(const std::string& log, const std::string& line) {
    return log.rfind(line + "\n", 0) == 0 || log.find("\n" + line + "\n") != std::string::npos;
}

// A temporary folder of real files, so that checksums have something to read.
class temp_dir {
  public:
    temp_dir() {
        path_ = std::filesystem::temp_directory_path() /
                ("pladorn-scan-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
        std::filesystem::create_directories(path_);
    }
    ~temp_dir() { std::filesystem::remove_all(path_); }

    // Writes a file and tells the fake process table about it as well.
    std::string file(const std::string& name, const std::string& contents,
                     platform::FakeProcesses& source) {
        const std::string p = (path_ / name).string();
        std::ofstream(p, std::ios::binary) << contents;
        source.set_file(p, contents);
        return p;
    }

  private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// Makes the program's own rule block every user at all times (no window).
void forbid(enforcement_core& e, std::int32_t program_id) {
    e.rule_of_program(program_id).intervals.clear();
}

TEST(ProcessScan, StartAndStopAreLoggedAndTheRunIsRecorded) {
    log_capture log;
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/game");
    e.start(100, "/games/game");
    e.pass();
    ASSERT_EQ(e.core->running_programs.count(game), 1u);
    EXPECT_TRUE(has_timed_line(log.text(), "Program Game runned"));

    e.core->set_property("history updated", "n");
    e.pass_after(seconds(30));
    e.core->set_current_user(5);  // the run is recorded for the user current at its end
    e.stop(100);
    e.pass_after(seconds(30));
    EXPECT_TRUE(has_timed_line(log.text(), "Program Game closed"));
    EXPECT_TRUE(e.core->running_programs.empty());
    EXPECT_EQ(e.core->get_property("history updated", ""), "y");
    ASSERT_EQ(e.core->run_history.entries().size(), 1u);
    const history_entry& run = e.core->run_history.entries()[0];
    EXPECT_EQ(run.end - run.start, seconds(60));
    EXPECT_EQ(e.core->run_history.name_of(run.name_id), "Game");
    EXPECT_EQ(run.user_id, 5);
    // Nobody asked it to close: no message.
    EXPECT_FALSE(e.core->message_pending);
}

TEST(ProcessScan, RunBetweenTwoPassesLeavesNoTrace) {
    enforcement_core e;
    e.add_program("Game", "/games/game");
    e.pass();
    e.start(100, "/games/game");
    e.stop(100);
    e.pass();
    EXPECT_TRUE(e.core->run_history.entries().empty());
}

TEST(ProcessScan, ProgramWithTwoPathsRunsUntilNeitherRuns) {
    log_capture log;
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/a");
    program both = e.core->find_program(game);
    both.paths.push_back("/games/b");
    e.core->set_program(game, both);
    e.start(100, "/games/a");
    e.start(101, "/games/b");
    e.pass();
    e.stop(100);
    e.pass_after(seconds(1));
    EXPECT_EQ(e.core->running_programs.count(game), 1u);
    e.stop(101);
    e.pass_after(seconds(1));
    EXPECT_EQ(count_of(log.text(), "Program Game runned"), 1);
    EXPECT_EQ(count_of(log.text(), "Program Game closed"), 1);
}

TEST(ProcessScan, CopyUnderAnotherPathIsAdoptedAndRunsAtOnce) {
    log_capture log;
    enforcement_core e;
    temp_dir dir;
    const std::string original = dir.file("game", "GAME-BINARY", *e.fakes.processes);
    const std::string copy = dir.file("Copy-Of-Game", "GAME-BINARY", *e.fakes.processes);
    const std::int32_t game = e.add_program("Game", original);
    ASSERT_TRUE(e.core->find_program(game).has_identity());

    e.start(200, copy);
    e.pass();
    const std::string text = log.text();
    // Without prefix, and before the program's start in the same scan; the path as the file
    // system has it.
    EXPECT_TRUE(has_plain_line(text, "Found copy of Game at " + copy)) << text;
    EXPECT_LT(text.find("Found copy of"), text.find("Program Game runned"));
    EXPECT_EQ(e.core->find_program(game).paths, (std::vector<std::string>{original, copy}));
    EXPECT_EQ(e.core->running_programs.count(game), 1u);
}

// The Games page saves a program with the one path its edit box shows, so a copy's path drops
// out; a change undone puts back a record without it. The copy runs on: the pass after the
// change finds it again before it looks for the program's stop.
TEST(ProcessScan, CopyWhosePathAChangeDroppedIsTheProgramsAgainAtTheNextPass) {
    log_capture log;
    enforcement_core e;
    temp_dir dir;
    const std::string original = dir.file("game", "GAME-BINARY", *e.fakes.processes);
    const std::string copy = dir.file("Renamed-Copy", "GAME-BINARY", *e.fakes.processes);
    const std::int32_t game = e.add_program("Game", original);
    e.start(200, copy);
    e.pass();
    e.pass_after(seconds(1));
    const std::int32_t used = e.rule_of_program(game).used[0];

    program saved = e.core->find_program(game);
    saved.name = "Renamed";
    saved.paths.assign(1, original);
    e.core->set_program(game, saved);
    e.pass_after(seconds(1));
    EXPECT_EQ(e.core->find_program(game).paths, (std::vector<std::string>{original, copy}));
    EXPECT_TRUE(has_plain_line(log.text(), "Found copy of Renamed at " + copy)) << log.text();
    EXPECT_EQ(log.text().find("closed"), std::string::npos) << log.text();
    EXPECT_EQ(e.core->running_programs.count(game), 1u);
    EXPECT_TRUE(e.core->run_history.entries().empty());
    EXPECT_EQ(e.rule_of_program(game).used[0], used + 1);

    forbid(e, game);
    e.pass_after(seconds(1));
    EXPECT_EQ(e.fakes.processes->quit_requests(), std::vector<pid_t>{200});
}

TEST(ProcessScan, CopyThatRunsWhenItsProgramIsAddedIsFoundAtTheNextPass) {
    enforcement_core e;
    temp_dir dir;
    const std::string original = dir.file("game", "GAME-BINARY", *e.fakes.processes);
    const std::string copy = dir.file("copy", "GAME-BINARY", *e.fakes.processes);
    e.start(200, copy);
    e.pass();
    const std::int32_t game = e.add_program("Game", original);
    e.pass_after(seconds(1));
    EXPECT_EQ(e.core->find_program(game).paths.size(), 2u);
    EXPECT_EQ(e.core->running_programs.count(game), 1u);
}

// Paths compare as the file system has them: a game at a path with capital letters is its own
// program's, not a copy of itself, and another program at the same path in other case, of
// another file, is nobody's.
TEST(ProcessScan, PathsCompareExactlyAsTheFileSystemHasThem) {
    log_capture log;
    enforcement_core e;
    temp_dir dir;
    const std::string game_path = dir.file("Games-BlockedGame", "GAME-BINARY", *e.fakes.processes);
    const std::string other_path = dir.file("games-blockedgame", "OTHER", *e.fakes.processes);
    const std::int32_t game = e.add_program("Game", game_path);
    e.start(100, game_path);
    e.start(101, other_path);
    forbid(e, game);
    for (int i = 0; i < 5; ++i) e.pass_after(seconds(1));
    EXPECT_EQ(log.text().find("Found copy"), std::string::npos) << log.text();
    EXPECT_EQ(e.core->find_program(game).paths, std::vector<std::string>{game_path});
    EXPECT_EQ(e.fakes.processes->quit_requests(), (std::vector<pid_t>(5, 100)));

    e.pass_after(seconds(1));  // terminated
    e.pass_after(seconds(1));  // and seen gone, though the other one runs on
    EXPECT_EQ(e.fakes.processes->terminate_requests(), std::vector<pid_t>{100});
    EXPECT_EQ(count_of(log.text(), "Program Game closed"), 1);
    EXPECT_TRUE(e.core->running_programs.empty());
}

// The lines left out in the second before a program is deleted are still counted in the log.
TEST(ProcessScan, TheLinesLeftOutOfADeletedProgramAreCounted) {
    log_capture log;
    enforcement_core e;
    temp_dir dir;
    const std::int32_t game =
        e.add_program("Game", dir.file("game", "GAME-BINARY", *e.fakes.processes));
    for (pid_t pid = 100; pid < 104; ++pid) {
        const std::string path = "/home/u/copy-" + std::to_string(pid);
        e.fakes.processes->set_file(path, "GAME-BINARY");
        e.start(pid, path);
    }
    e.pass();
    ASSERT_EQ(count_of(log.text(), "Found copy of Game at "), 1) << log.text();
    e.core->delete_program(game);
    EXPECT_NE(log.text().find("Found 3 more copies of Game\n"), std::string::npos) << log.text();
}

// A user who starts copies under ever new names (hard links cost nothing) cannot grow the
// program's paths, the log or the database without bound, and no copy escapes for it.
TEST(ProcessScan, CopiesUnderEverNewNamesAreKeptWithinBounds) {
    log_capture log;
    enforcement_core e;
    temp_dir dir;
    const std::int32_t game =
        e.add_program("Game", dir.file("game", "GAME-BINARY", *e.fakes.processes));
    pid_t pid = 1000;
    auto start_copy = [&](int n) {
        const std::string path = "/home/u/link-" + std::to_string(n);
        e.fakes.processes->set_file(path, "GAME-BINARY");
        e.start(++pid, path);
        return pid;
    };
    // 10,000 copies, a hundred a second, each ended before the next hundred start.
    for (int second = 0; second < 100; ++second) {
        for (int i = 0; i < 100; ++i) start_copy(second * 100 + i);
        e.pass_after(seconds(1));
        for (pid_t p = pid - 99; p <= pid; ++p) e.stop(p);
    }
    const std::size_t paths = e.core->find_program(game).paths.size();
    EXPECT_EQ(paths, 1 + zr_core::max_copy_paths);
    // The oldest paths that no process runs made room; beyond the bound a copy is the game's
    // by its file alone.
    EXPECT_EQ(e.core->find_program(game).paths.back(), "/home/u/link-9963");
    // At most one line a second, with a count of the rest.
    EXPECT_LE(count_of(log.text(), "Found "), 101) << log.text().substr(0, 2000);
    EXPECT_NE(log.text().find("Found copy of Game at /home/u/link-9900; 99 more copies found "
                              "before it\n"),
              std::string::npos);

    // Seventy copies that run at once: the paths stay within bounds, and each is the game's.
    e.pass_after(seconds(1));
    std::vector<pid_t> running;
    for (int n = 0; n < 70; ++n) running.push_back(start_copy(20000 + n));
    e.pass_after(seconds(1));
    EXPECT_EQ(e.core->find_program(game).paths.size(), paths);
    ASSERT_EQ(e.core->running_programs.count(game), 1u);
    forbid(e, game);
    e.pass_after(seconds(1));
    std::vector<pid_t> asked = e.fakes.processes->quit_requests();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, running);
    for (int i = 0; i < 6; ++i) e.pass_after(seconds(1));
    EXPECT_TRUE(e.core->running_programs.empty());
    EXPECT_TRUE(e.fakes.processes->list().empty());
    EXPECT_NE(log.text().find("Found 69 more copies of Game\n"), std::string::npos);
}

// Blocked copies under ever new names, each quitting when asked: every one is asked, and the
// lines about them (found, runned, closing, done, closed) come at most once a second each, so
// that ten thousand in a hundred runs over twenty seconds cost the log a few kilobytes.
TEST(ProcessScan, BlockedCopiesUnderNewNamesCostTheLogABoundedAmount) {
    log_capture log;
    enforcement_core e;
    temp_dir dir;
    const std::int32_t game =
        e.add_program("Game", dir.file("game", "GAME-BINARY", *e.fakes.processes));
    forbid(e, game);
    pid_t pid = 1000;
    for (int step = 0; step < 100; ++step) {
        std::vector<pid_t> started;
        for (int i = 0; i < 100; ++i) {
            const std::string path = "/home/u/c" + std::to_string(step * 100 + i);
            e.fakes.processes->set_file(path, "GAME-BINARY");
            e.start(++pid, path);
            started.push_back(pid);
        }
        // Ten passes a second, as the main cycle makes them (the clock moves in whole seconds).
        if (step % 5 == 0) e.fakes.clock->advance(seconds(1));
        e.pass();
        for (const pid_t p : started) e.stop(p);
        e.pass();  // all gone: the run ends
    }
    e.pass_after(seconds(2));
    e.pass_after(seconds(2));
    EXPECT_EQ(e.fakes.processes->quit_requests().size(), 10000u);
    EXPECT_LT(log.text().size(), 10u * 1024) << log.text().substr(0, 3000);
    EXPECT_NE(log.text().find("more like it before it)"), std::string::npos) << log.text();
    // The runs, each within a minute of the one before, are one sitting in the history.
    EXPECT_EQ(e.core->run_history.entries().size(), 1u);

    // The next copy is ended as the first was.
    e.fakes.processes->set_file("/home/u/next", "GAME-BINARY");
    e.start(++pid, "/home/u/next");
    for (int i = 0; i < 6; ++i) e.pass_after(seconds(1));
    EXPECT_EQ(e.fakes.processes->terminate_requests(), std::vector<pid_t>{pid});
}

// How many times the log says that the program started: each "runned" line, with the count of
// those left out that it or a line of its own carries.
std::uint64_t starts_logged(const std::string& log, const std::string& name) {
    const std::string runned = "Program " + name + " runned";
    std::uint64_t total = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(runned);
        if (at == std::string::npos) continue;
        std::string digits;
        const auto count = [&](std::size_t from) {
            for (; from < line.size() &&
                   (std::isdigit(static_cast<unsigned char>(line[from])) || line[from] == ',');
                 ++from)
                if (line[from] != ',') digits += line[from];
            return digits.empty() ? 0 : std::stoull(digits);
        };
        if (line.find(" more lines like \"") != std::string::npos) {
            total += count(line.find("] ") == std::string::npos ? 0 : line.find("] ") + 2);
        } else {
            total += 1;
            const auto more = line.find(" (", at);
            if (more != std::string::npos) total += count(more + 2);
        }
    }
    return total;
}

// A blocked game started again by a shell loop as soon as it is ended, or after a pause: the
// history grows by the time played, at most one record a minute, while runs a minute apart or
// more stay apart; the log's counts still tell every start. The clock moves in whole seconds,
// the passes every 100 ms, as in the server.
TEST(ProcessScan, AGameStartedInALoopAddsAtMostOneRecordAMinute) {
    struct loop_case {
        const char* what;
        int pause_ms;  // from the end of a run to the next start
        int seconds;   // how long the loop goes on
        std::size_t min_records;
        std::size_t max_records;
    };
    const loop_case cases[] = {
        {"every 0.15 s for an hour", 150, 3600, 1, 60},
        {"50 s apart", 50'000, 600, 1, 1},
        {"a minute apart", 60'000, 600, 9, 10},
        {"two minutes apart", 120'000, 900, 7, 8},
    };
    for (const loop_case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        enforcement_core e;
        const boost::posix_time::ptime t0 = e.fakes.clock->now();
        const std::int32_t game = e.add_program("Game", "/games/game");
        forbid(e, game);
        pid_t pid = 1000;
        bool running = false;
        std::int64_t next_start_ms = 0;
        std::uint64_t starts = 0;
        std::size_t quits = 0;
        // The time played, as the core sees each run: from the pass that sees it start to the
        // pass that sees it gone, in whole seconds.
        boost::posix_time::ptime started;
        boost::posix_time::time_duration played;
        const auto at = [&](std::int64_t ms) {
            e.fakes.clock->set(t0 + boost::posix_time::milliseconds(ms));
            return e.fakes.clock->now();
        };
        for (std::int64_t ms = 0; ms < std::int64_t{c.seconds} * 1000; ms += 100) {
            const boost::posix_time::ptime now = at(ms);
            if (!running && ms >= next_start_ms) {
                e.start(++pid, "/games/game");
                running = true;
                started = now;
                ++starts;
            }
            e.pass();
            // The game ends when it is asked to; the loop starts it again after its pause. The
            // pause counts from the pass that sees it gone, as the record's end does.
            if (running && e.fakes.processes->quit_requests().size() > quits) {
                quits = e.fakes.processes->quit_requests().size();
                e.stop(pid);
                running = false;
                next_start_ms = ms + 100 + c.pause_ms;
                played += at(ms + 100) - started;
                e.fakes.clock->set(now);
            }
        }
        if (running) {
            e.stop(pid);
            played += at(std::int64_t{c.seconds} * 1000 + 2000) - started;
        } else {
            at(std::int64_t{c.seconds} * 1000 + 2000);
        }
        e.pass();
        e.core->write_left_out_counts();
        const std::size_t records = e.core->run_history.entries().size();
        EXPECT_GE(records, c.min_records);
        EXPECT_LE(records, c.max_records);
        EXPECT_EQ(starts_logged(log.text(), "Game"), starts);
        // The records' lengths are the time played, the pauses left out.
        boost::posix_time::time_duration recorded;
        for (const history_entry& run : e.core->run_history.entries())
            recorded += run.end - run.start;
        EXPECT_EQ(recorded, played);
    }
}

// An inode number is reused once its file is gone: a new file at it is another file, whatever
// became of the old one's checksum. Neither a copy of the game escapes for it nor is another
// program of the game's size taken for one, whether the pid is new or exec'd.
TEST(ProcessScan, ANewFileAtAReusedInodeNumberIsLookedAtAnew) {
    enforcement_core e;
    temp_dir dir;
    const std::int32_t game =
        e.add_program("Game", dir.file("game", "GAME-BINARY", *e.fakes.processes));
    forbid(e, game);
    platform::FakeProcesses& fake = *e.fakes.processes;
    const std::uint64_t inode = 7777;
    struct step {
        const char* what;
        pid_t pid;
        const char* contents;
        bool is_copy;
    };
    // Each runs at the inode number that the one before left, the first two at new pids that
    // come before the pid that ended (as pids wrap), the last two under the pid that exec'd.
    const step steps[] = {
        {"another program of the game's size", 500, "OTHER-BYTES", false},
        {"a copy at a new pid", 400, "GAME-BINARY", true},
        {"another program at a new pid", 300, "OTHER-BYTES", false},
        {"a copy under the exec'd pid", 300, "GAME-BINARY", true},
        {"another program under the exec'd pid", 300, "OTHER-BYTES", false},
    };
    int n = 0;
    pid_t before = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        const std::string path = "/home/u/file-" + std::to_string(++n);
        fake.set_file(path, s.contents, inode);
        if (before != 0 && before != s.pid) e.stop(before);
        e.start(s.pid, path);
        const std::size_t asked = fake.quit_requests().size();
        e.pass_after(seconds(1));
        EXPECT_EQ(fake.quit_requests().size() - asked, s.is_copy ? 1u : 0u);
        EXPECT_EQ(e.core->running_programs.count(game), s.is_copy ? 1u : 0u);
        before = s.pid;
    }
}

// Ways a process keeps its file out of sight for a while: each copy or game is ended once the
// server sees its file, within a few seconds of passes.
struct hidden_case {
    const char* name;
    // Starts the process (pid 300) on the fake machine, where the game's file is "GAME-BINARY"
    // at /games/game; called before the first pass, and `after` once a pass went by.
    std::function<void(platform::FakeProcesses&)> start;
    std::function<void(platform::FakeProcesses&)> after;
};

void PrintTo(const hidden_case& c, std::ostream* os) {
    *os << c.name;
}

const hidden_case hidden_cases[] = {
    // Without process events nothing tells of an exec: a program at the game's path replaces
    // itself by the game under the same pid and path, and each close step would find another
    // file than the one first seen.
    {"WithoutStartMarksAProgramAtTheGamesPathExecsTheGame",
     [](platform::FakeProcesses& fake) {
         fake.set_start_marks(false);
         fake.set_file("/games/game", "a harmless program of another size");
         fake.add_process({300, "/games/game"});
     },
     [](platform::FakeProcesses& fake) {
         fake.set_file("/games/game", "GAME-BINARY");
         fake.add_process({300, "/games/game"});  // the exec: no new mark
     }},
    // A copy whose file could not be read at first: the look is tried again.
    {"ACopyWhoseFileIsUnreadableAtFirst",
     [](platform::FakeProcesses& fake) {
         fake.set_start_marks(false);
         fake.add_process({300, "/home/u/copy"});
     },
     [](platform::FakeProcesses& fake) { fake.set_file("/home/u/copy", "GAME-BINARY"); }},
    // A copy whose file cannot be opened for its checksum at first: tried again a second later.
    {"ACopyWhoseFileCannotBeOpenedAtFirst",
     [](platform::FakeProcesses& fake) {
         fake.set_open_fails(true);
         fake.set_file("/home/u/copy", "GAME-BINARY");
         fake.add_process({300, "/home/u/copy"});
     },
     [](platform::FakeProcesses& fake) { fake.set_open_fails(false); }},
    // A copy run through the dynamic loader, which maps it only after a few listings.
    {"ACopyRunThroughTheLoader",
     [](platform::FakeProcesses& fake) {
         fake.set_file("/lib64/ld-linux-x86-64.so.2", "THE LOADER");
         fake.set_file("/home/u/copy", "GAME-BINARY");
         fake.add_loader_process({300, "/lib64/ld-linux-x86-64.so.2"}, "/home/u/copy", 3);
     },
     nullptr},
    // A copy deeper than the kernel can name: known by its file, named by its process name.
    {"ACopyWhosePathIsTooLong",
     [](platform::FakeProcesses& fake) {
         fake.set_file("/home/u/copy", "GAME-BINARY");
         fake.add_process({300, "/home/u/copy"});
         fake.set_path_too_long(300, "copy");
     },
     nullptr},
};

class HiddenFileTest : public ::testing::TestWithParam<hidden_case> {};

TEST_P(HiddenFileTest, TheProcessIsEndedOnceItsFileIsSeen) {
    log_capture log;
    enforcement_core e;
    temp_dir dir;
    platform::FakeProcesses& fake = *e.fakes.processes;
    const std::string game_file = dir.file("game", "GAME-BINARY", fake);
    const std::int32_t game = e.add_program("Game", game_file);
    // The game's own path, as the cases name it, points at a file of the game's bytes.
    program at = e.core->find_program(game);
    at.paths = {"/games/game"};
    e.core->restore_program(game, at);
    fake.set_file("/games/game", "GAME-BINARY");
    forbid(e, game);
    GetParam().start(fake);
    e.pass_after(seconds(1));
    if (GetParam().after) GetParam().after(fake);
    for (int i = 0; i < 30 && !fake.list().empty(); ++i) e.pass_after(seconds(1));
    EXPECT_EQ(fake.terminate_requests(), std::vector<pid_t>{300}) << log.text();
    EXPECT_TRUE(fake.list().empty()) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Ways, HiddenFileTest, ::testing::ValuesIn(hidden_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A process of the dynamic loader may plant a program where the loader's program would lie:
// the game it maps besides is what it is known by, at the game's own path or as a copy, and the
// copy's path is the one kept and logged, never the planted program's.
TEST(ProcessScan, AGameThatALoadersProcessMapsBesideAPlantedProgramIsEnded) {
    log_capture log;
    enforcement_core e;
    temp_dir dir;
    platform::FakeProcesses& fake = *e.fakes.processes;
    const std::string game_file = dir.file("game", "GAME-BINARY", fake);
    const std::int32_t game = e.add_program("Game", game_file);
    forbid(e, game);
    fake.set_file("/lib64/ld.so", "THE LOADER");
    fake.set_file("/usr/bin/tool", "A PROGRAM OF ROOT'S");
    fake.set_file("/home/u/copy", "GAME-BINARY");
    fake.add_loader_process({300, "/lib64/ld.so"}, "/usr/bin/tool");
    fake.map_file(300, game_file);
    fake.add_loader_process({301, "/lib64/ld.so"}, "/usr/bin/tool");
    fake.map_file(301, "/home/u/copy");
    for (int i = 0; i < 30 && !fake.list().empty(); ++i) e.pass_after(seconds(1));
    std::vector<pid_t> ended = fake.terminate_requests();
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<pid_t>{300, 301})) << log.text();
    const std::vector<std::string> paths = e.core->find_program(game).paths;
    EXPECT_EQ(paths, (std::vector<std::string>{game_file, "/home/u/copy"})) << log.text();
    EXPECT_TRUE(has_plain_line(log.text(), "Found copy of Game at /home/u/copy")) << log.text();
}

struct identity_case {
    const char* name;
    bool program_readable;  // the program's own file could be read when it was added
    bool process_readable;  // the new process's file can be read
    bool adopted;
};

class UnknownIdentityTest : public ::testing::TestWithParam<identity_case> {};

TEST_P(UnknownIdentityTest, NeverMatchesOnAnUnreadableFile) {
    const identity_case& c = GetParam();
    enforcement_core e;
    temp_dir dir;
    std::string original = "/missing/game";
    if (c.program_readable) original = dir.file("game", "", *e.fakes.processes);
    std::string other = "/missing/other";
    if (c.process_readable) other = dir.file("other", "", *e.fakes.processes);
    // Both sides look alike where they are unknown: size 0 and an empty content.
    program p;
    p.name = "Game";
    p.paths = {original};
    p.rule_id = main_rule;
    const std::int32_t game = e.core->add_program(p);
    e.start(300, other);
    e.pass();
    EXPECT_EQ(e.core->find_program(game).paths.size(), c.adopted ? 2u : 1u);
    // An unrelated process is never asked to close because of a false match.
    e.core->find_program(game).rule_id = e.core->add_rule(rule("Closed", period_kind::day));
    forbid(e, game);
    for (int i = 0; i < 8; ++i) e.pass_after(seconds(1));
    EXPECT_EQ(e.fakes.processes->quit_requests().empty(), !c.adopted);
}

INSTANTIATE_TEST_SUITE_P(Sides, UnknownIdentityTest,
                         ::testing::Values(identity_case{"BothUnknown", false, false, false},
                                           identity_case{"ProgramUnknown", false, true, false},
                                           identity_case{"ProcessUnknown", true, false, false},
                                           identity_case{"BothKnown", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CloseForbidden, FiveQuitRequestsThenKillThenTheMessageIsDue) {
    log_capture log;
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/game");
    e.start(100, "/games/game");
    forbid(e, game);
    e.pass();  // the first pass already finds it forbidden: request 1
    for (int i = 0; i < 4; ++i) e.pass_after(seconds(1));
    EXPECT_EQ(e.fakes.processes->quit_requests().size(), 5u);
    EXPECT_TRUE(e.fakes.processes->terminate_requests().empty());
    EXPECT_TRUE(e.core->close_requested);

    e.pass_after(seconds(1));  // sixth step: terminated
    EXPECT_EQ(e.fakes.processes->terminate_requests().size(), 1u);
    EXPECT_FALSE(e.core->message_pending);

    e.pass_after(seconds(1));  // the scan sees it gone
    EXPECT_TRUE(e.core->message_pending);
    EXPECT_FALSE(e.core->close_requested);
    EXPECT_EQ(count_of(log.text(), "Program Game closed"), 1);
    // One line when closing started and one when it ended, not one per pass.
    EXPECT_EQ(count_of(log.text(), "Trying close program Game..."), 2);
    EXPECT_TRUE(has_timed_line(log.text(), "Trying close program Game... done"));
}

// Every process of a forbidden program is asked and ended together, each on its own count, so
// ten that ignore the request are all ended at the sixth pass.
TEST(CloseForbidden, EveryInstanceIsAskedAndEndedTogether) {
    log_capture log;
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/game");
    for (pid_t pid = 100; pid < 110; ++pid) e.start(pid, "/games/game");
    forbid(e, game);
    e.pass();
    EXPECT_EQ(e.fakes.processes->quit_requests().size(), 10u);
    for (int i = 0; i < 4; ++i) e.pass_after(seconds(1));
    EXPECT_EQ(e.fakes.processes->quit_requests().size(), 50u);
    e.pass_after(seconds(1));
    EXPECT_EQ(e.fakes.processes->terminate_requests().size(), 10u);
    EXPECT_TRUE(e.fakes.processes->list().empty());
    EXPECT_EQ(count_of(log.text(), "Trying close program Game..."), 1);
}

TEST(CloseForbidden, FailedKillIsRetriedEveryPassWithoutGrowingTheLog) {
    log_capture log;
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/game");
    e.start(100, "/games/game");
    e.fakes.processes->set_terminate_fails(true);
    forbid(e, game);
    for (int i = 0; i < 25; ++i) e.pass_after(seconds(1));
    EXPECT_EQ(e.fakes.processes->quit_requests().size(), 5u);
    EXPECT_EQ(e.fakes.processes->terminate_requests().size(), 20u);
    EXPECT_EQ(count_of(log.text(), "Trying close program Game"), 1);
    EXPECT_EQ(count_of(log.text(), "Could not end program Game"), 1);

    e.fakes.processes->set_terminate_fails(false);
    e.pass_after(seconds(1));
    e.pass_after(seconds(1));
    EXPECT_TRUE(e.core->running_programs.empty());
    EXPECT_EQ(count_of(log.text(), "Trying close program Game... done"), 1);
}

TEST(CloseForbidden, ProgramAllowedAgainEndsTheClosing) {
    log_capture log;
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/game");
    e.start(100, "/games/game");
    forbid(e, game);
    e.pass();
    e.rule_of_program(game).intervals = {
        time_interval(boost::posix_time::hours(0), boost::posix_time::hours(24), "", 0)};
    e.pass_after(seconds(1));
    EXPECT_EQ(e.fakes.processes->quit_requests().size(), 1u);
    EXPECT_TRUE(has_timed_line(log.text(), "Trying close program Game... cancelled"));
}

TEST(CloseForbidden, NoBlockedEntryOrNoRuleMeansNotForbidden) {
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/game");
    const std::int32_t lost = e.add_program("Lost", "/games/lost");
    e.start(100, "/games/game");
    e.start(101, "/games/lost");
    e.core->find_program(lost).rule_id = 999;  // names no rule
    e.pass();
    e.core->set_current_user(7);  // a user that no rule has seen yet
    e.rule_of_program(game).blocked.clear();
    e.rule_of_program(game).blocked[0] = true;
    e.core->close_forbidden_programs();
    EXPECT_TRUE(e.fakes.processes->quit_requests().empty());
    EXPECT_FALSE(e.core->close_requested);
}

TEST(CloseForbidden, StopOfAnyProgramAfterACloseRequestMakesTheMessageDue) {
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/game");
    e.add_program("Other", "/games/other");
    e.start(100, "/games/game");
    e.start(101, "/games/other");
    forbid(e, game);
    e.pass();
    ASSERT_TRUE(e.core->close_requested);
    e.stop(101);
    e.pass_after(seconds(1));
    EXPECT_TRUE(e.core->message_pending);
}

// An administrator's change that waits for the disk may yet be undone: until it is kept, only
// what was forbidden before it is closed, at the paths it had then or at copies of its file.
TEST(CloseForbidden, WhileAChangeWaitsOnlyWhatWasForbiddenBeforeItIsClosed) {
    enforcement_core e;
    temp_dir dir;
    const std::string a_path = dir.file("a", "A-BINARY", *e.fakes.processes);
    const std::int32_t a = e.add_program("A", a_path);
    const std::int32_t b = e.add_program("B", "/games/b");
    e.start(100, a_path);
    e.start(101, "/games/b");
    e.start(102, "/games/a-added");
    forbid(e, a);
    e.pass();  // A is asked to close, and ends
    e.stop(100);
    const std::uint64_t note = e.core->note_forbidden_programs();

    // The change forbids B and gives A two paths more: another file, and a copy of A's file,
    // which a copy started during the wait may take.
    forbid(e, b);
    const std::string a_listed_copy = dir.file("a-listed-copy", "A-BINARY", *e.fakes.processes);
    e.core->find_program(a).paths.push_back("/games/a-added");
    e.core->find_program(a).given_paths.insert("/games/a-added");
    e.core->find_program(a).paths.push_back(a_listed_copy);
    e.start(103, a_path);
    const std::string a_copy = dir.file("a-copy", "A-BINARY", *e.fakes.processes);
    e.start(104, a_copy);
    e.start(105, a_listed_copy);
    e.fakes.clock->advance(seconds(1));
    e.core->run_pass(true);
    auto quit_pids = [&] {
        std::set<pid_t> pids;
        for (const pid_t pid : e.fakes.processes->quit_requests()) pids.insert(pid);
        return pids;
    };
    EXPECT_EQ(quit_pids(), (std::set<pid_t>{100, 103, 104, 105}));
    // The saver's word alone is enough to hold back: the note decides what is closed.
    e.pass_after(seconds(1));
    EXPECT_EQ(quit_pids(), (std::set<pid_t>{100, 103, 104, 105}));

    // Kept: the rest is closed at the next pass.
    e.core->drop_forbidden_note(note);
    e.pass_after(seconds(1));
    EXPECT_EQ(quit_pids(), (std::set<pid_t>{100, 101, 102, 103, 104, 105}));
}

// Two changes wait: the note of the older one is in force; once it is kept, the younger one's,
// which holds what the older one forbade.
TEST(CloseForbidden, WithTwoChangesWaitingTheOldestNoteIsInForce) {
    enforcement_core e;
    const std::int32_t x = e.add_program("X", "/games/x");
    const std::int32_t y = e.add_program("Y", "/games/y");
    const std::int32_t z = e.add_program("Z", "/games/z");
    e.start(100, "/games/x");
    e.start(101, "/games/y");
    e.start(102, "/games/z");
    // Each change is evaluated at once, as the rule commands evaluate it.
    auto change = [&](std::int32_t program) {
        forbid(e, program);
        e.core->reevaluate_rules();
    };
    change(x);
    const std::uint64_t first = e.core->note_forbidden_programs();
    change(y);  // the first change
    const std::uint64_t second = e.core->note_forbidden_programs();
    change(z);  // the second change
    auto asked = [&] {
        const std::vector<pid_t> requests = e.fakes.processes->quit_requests();
        return std::set<pid_t>(requests.begin(), requests.end());
    };
    e.pass();
    EXPECT_EQ(asked(), std::set<pid_t>{100});
    e.core->drop_forbidden_note(first);
    e.pass_after(seconds(1));
    EXPECT_EQ(asked(), (std::set<pid_t>{100, 101}));
    e.core->drop_forbidden_note(second);
    e.pass_after(seconds(1));
    EXPECT_EQ(asked(), (std::set<pid_t>{100, 101, 102}));
}

TEST(CloseForbidden, WhileAChangeWaitsNothingIsClosedForAnotherUser) {
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/game");
    e.start(100, "/games/game");
    forbid(e, game);
    e.pass();
    (void)e.core->note_forbidden_programs();
    e.core->set_current_user(3);
    e.rule_of_program(game).blocked[3] = true;
    e.core->close_forbidden_programs(true);
    EXPECT_EQ(e.fakes.processes->quit_requests().size(), 1u) << "only the pass before the change";
}

// A waiting change that lets a blocked game run may yet be undone: until it is kept, the game
// is ended at the path it had and as a copy of its file, as the state before the change has it;
// once the change is kept, both run on.
struct allowing_case {
    const char* name;
    std::function<void(enforcement_core&, std::int32_t)> apply;
};

const allowing_case allowing_cases[] = {
    {"GivesItsRuleAWindow",
     [](enforcement_core& e, std::int32_t game) {
         e.rule_of_program(game).intervals = {
             time_interval(boost::posix_time::hours(0), boost::posix_time::hours(24), "", 0)};
         e.core->reevaluate_rules();
     }},
    {"DeletesIt", [](enforcement_core& e, std::int32_t game) { e.core->delete_program(game); }},
    {"MovesItToAnotherFile",
     [](enforcement_core& e, std::int32_t game) {
         program moved = e.core->find_program(game);
         moved.paths = {"/games/another"};
         e.core->set_program(game, moved);
     }},
};

class AllowingChangeTest : public ::testing::TestWithParam<allowing_case> {};

TEST_P(AllowingChangeTest, TheGameIsEndedUntilTheChangeIsKept) {
    log_capture log;
    enforcement_core e;
    temp_dir dir;
    const std::string path = dir.file("game", "GAME-BINARY", *e.fakes.processes);
    const std::int32_t game = e.add_program("Game", path);
    forbid(e, game);
    e.pass();
    const std::uint64_t note = e.core->note_forbidden_programs();
    GetParam().apply(e, game);
    e.start(100, path);
    e.start(101, dir.file("copy", "GAME-BINARY", *e.fakes.processes));
    e.fakes.clock->advance(seconds(1));
    e.core->run_pass(true);
    const std::vector<pid_t> asked = e.fakes.processes->quit_requests();
    EXPECT_EQ(std::set<pid_t>(asked.begin(), asked.end()), (std::set<pid_t>{100, 101}));

    e.core->drop_forbidden_note(note);
    for (int i = 0; i < 6; ++i) e.pass_after(seconds(1));
    EXPECT_EQ(e.fakes.processes->quit_requests().size(), 2u) << "ended after the change was kept";
    EXPECT_TRUE(e.fakes.processes->terminate_requests().empty());
    EXPECT_TRUE(has_timed_line(log.text(), "Trying close program Game... cancelled"));
}

INSTANTIATE_TEST_SUITE_P(Changes, AllowingChangeTest, ::testing::ValuesIn(allowing_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The scan sees no stop of a program that a waiting change deleted: the end of its closing is
// the stop that makes the kill message due.
TEST(CloseForbidden, AGameDeletedByAWaitingChangeAndEndedMakesTheMessageDue) {
    enforcement_core e;
    const std::int32_t game = e.add_program("Game", "/games/game");
    forbid(e, game);
    e.pass();
    const std::uint64_t note = e.core->note_forbidden_programs();
    e.core->delete_program(game);
    e.start(100, "/games/game");
    e.pass_after(seconds(1));
    ASSERT_TRUE(e.core->close_requested);
    e.stop(100);
    e.pass_after(seconds(1));
    EXPECT_TRUE(e.core->message_pending);
    e.core->drop_forbidden_note(note);
}

TEST(KillMessagePending, WaitsUntilTheMainRuleBlocks) {
    enforcement_core e;
    e.core->message_pending = true;
    EXPECT_FALSE(e.core->kill_message_pending());  // no blocked entry yet for the user
    e.rule_by_id(main_rule).blocked[0] = false;
    EXPECT_FALSE(e.core->kill_message_pending());
    e.rule_by_id(main_rule).blocked[0] = true;
    EXPECT_TRUE(e.core->kill_message_pending());
    EXPECT_TRUE(e.core->message_pending);  // the check itself takes nothing
    e.core->delete_rule(main_rule);
    EXPECT_FALSE(e.core->kill_message_pending());
}

}  // namespace
