// The process list over a scripted process table.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "core_fixture.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_processes.h"
#include "server/core/process_list.h"

namespace {

using platform::FakeProcesses;
using platform::ProcessInfo;

std::vector<std::string> started_paths(process_list& list) {
    std::vector<std::string> paths;
    for (const pid_t pid : list.started()) paths.push_back(list.entries().at(pid).first_path);
    return paths;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The checksum where it is known; these files are small, so it is known at once.
std::optional<std::uint32_t> known_crc(const file_checksum& crc) {
    return crc.known() ? std::optional<std::uint32_t>(crc.value) : std::nullopt;
}

std::uint32_t crc_of(const std::string& contents) {
    return crc32_buffer(file_crc32_seed, contents.data(), contents.size());
}

TEST(ProcessList, StartedListsTheProcessesNewSinceThePreviousRefreshUnderTheirExactPaths) {
    FakeProcesses source;
    process_list list;
    source.set_processes({{10, "/usr/bin/B"}, {11, "/usr/bin/a"}, {12, "/x"}});
    list.refresh(source);
    // In pid order; letters' case is kept; no path is too short (a namespace of a user's own
    // can run a program at "/x").
    EXPECT_EQ(started_paths(list), (std::vector<std::string>{"/usr/bin/B", "/usr/bin/a", "/x"}));
    EXPECT_TRUE(list.is_running("/x"));
    EXPECT_TRUE(list.is_running("/usr/bin/B"));
    EXPECT_FALSE(list.is_running("/usr/bin/b"));
    EXPECT_FALSE(list.is_running("/USR/BIN/A"));

    // Started again under a new pid between two refreshes: a new process.
    source.set_processes({{20, "/usr/bin/B"}, {11, "/usr/bin/a"}, {13, "/usr/bin/c"}});
    list.refresh(source);
    EXPECT_EQ(started_paths(list), (std::vector<std::string>{"/usr/bin/c", "/usr/bin/B"}));

    list.refresh(source);
    EXPECT_TRUE(list.started().empty());
}

// A file replaced, removed or renamed under a running process changes nothing about the
// process: it is known by the file it runs, read through the process when it was first seen.
TEST(ProcessList, AProcessKeepsTheFileItRunsWhateverBecomesOfItsPath) {
    FakeProcesses source;
    process_list list;
    source.set_file("/g/tool", "harmless tool");
    source.set_processes({{10, "/g/tool"}});
    list.refresh(source);
    const process_entry tool = list.entries().at(10);
    ASSERT_TRUE(tool.file.has_value());
    EXPECT_EQ(tool.file->size, 13u);

    // The game copied over the tool's path and started: two processes at one path, two files.
    source.set_file("/g/tool", "GAME");
    source.add_process({11, "/g/tool"});
    list.refresh(source);
    EXPECT_EQ(list.started(), std::vector<pid_t>{11});
    EXPECT_EQ(list.entries().at(10).file, tool.file);
    ASSERT_TRUE(list.entries().at(11).file.has_value());
    EXPECT_EQ(list.entries().at(11).file->size, 4u);
    EXPECT_EQ(list.files_running(), 2u);
    EXPECT_EQ(known_crc(list.file_crc(list.entries().at(10), source)), crc_of("harmless tool"));
    EXPECT_EQ(known_crc(list.file_crc(list.entries().at(11), source)), crc_of("GAME"));
    int at_path = 0;
    list.for_each_at("/g/tool", [&](process_entry&) { ++at_path; });
    EXPECT_EQ(at_path, 2);

    // Removed: still read through the process.
    source.remove_file("/g/tool");
    source.add_process({12, "/g/other"});
    source.set_file("/g/other", "GAME");
    list.refresh(source);
    EXPECT_EQ(known_crc(list.file_crc(list.entries().at(11), source)), crc_of("GAME"));

    // Renamed: the rename moved the file's change time on, so the process is read anew and
    // taken at its new path, as a process started again (so that it is looked at for copies
    // anew); nothing tells of an exec, so its close steps are kept.
    source.set_file("/g/game", "GAME");
    source.add_process({13, "/g/game"});
    list.refresh(source);
    process_entry* game = list.find(13);
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(list.close(*game, source), close_step::quit_requested);
    source.rename_file("/g/game", "/g/game-renamed");
    list.refresh(source);
    EXPECT_EQ(list.started(), std::vector<pid_t>{13});
    ASSERT_NE(list.find(13), nullptr);
    EXPECT_EQ(list.find(13)->first_path, "/g/game-renamed");
    EXPECT_EQ(list.attempt_count(13), 1u);
    EXPECT_FALSE(list.is_running("/g/game"));
    EXPECT_TRUE(list.is_running("/g/game-renamed"));

    // The pid replaces its program (exec): a new process, without the old one's steps.
    source.set_file("/g/next", "next");
    source.add_process({13, "/g/next"});
    list.refresh(source);
    EXPECT_EQ(list.started(), std::vector<pid_t>{13});
    EXPECT_EQ(list.attempt_count(13), 0u);
    EXPECT_FALSE(list.is_running("/g/game"));
}

// A process of the dynamic loader is known by every file it maps to execute, which it may
// have planted: each counts among the files that run, can be read through it, and makes it a
// process at its path. A file mapped by a later look is taken in as if the process started; all
// go when it ends.
TEST(ProcessList, ALoadersProcessIsKnownByEveryFileItMaps) {
    FakeProcesses source;
    process_list list;
    source.set_file("/lib/ld.so", "LOADER");
    source.set_file("/usr/bin/tool", "TOOL");
    source.set_file("/g/game", "GAME");
    source.set_file("/g/more", "MORE");
    source.add_loader_process({40, "/lib/ld.so"}, "/usr/bin/tool");
    source.map_file(40, "/g/game");
    list.refresh(source);
    const process_entry& entry = list.entries().at(40);
    EXPECT_EQ(entry.first_path, "/usr/bin/tool");
    ASSERT_EQ(entry.other_files.size(), 1u);
    EXPECT_TRUE(list.is_running("/usr/bin/tool"));
    EXPECT_TRUE(list.is_running("/g/game"));
    EXPECT_EQ(list.files_running(), 2u);
    EXPECT_EQ(known_crc(list.file_crc(40, entry.other_files[0].file, source)), crc_of("GAME"));

    source.map_file(40, "/g/more");
    list.look_again(entry);
    list.refresh(source);
    EXPECT_EQ(list.started(), std::vector<pid_t>{40});
    EXPECT_TRUE(list.is_running("/g/game"));
    EXPECT_TRUE(list.is_running("/g/more"));
    EXPECT_EQ(list.files_running(), 3u);

    source.remove_process(40);
    list.refresh(source);
    EXPECT_FALSE(list.is_running("/g/game"));
    EXPECT_FALSE(list.is_running("/g/more"));
    EXPECT_EQ(list.files_running(), 0u);
}

TEST(ProcessList, AChecksumIsReadOnceAFileAndKeptWhileAProcessRunsIt) {
    FakeProcesses source;
    process_list list;
    source.set_file("/g/game", "GAME");
    source.set_processes({{30, "/g/game"}, {31, "/g/game"}, {32, "/g/unreadable"}});
    list.refresh(source);
    EXPECT_EQ(list.files_running(), 1u);
    EXPECT_EQ(known_crc(list.file_crc(list.entries().at(30), source)), crc_of("GAME"));
    EXPECT_EQ(known_crc(list.file_crc(list.entries().at(31), source)), crc_of("GAME"));
    // No file to read: unknown, never a match.
    EXPECT_FALSE(list.entries().at(32).file.has_value());
    EXPECT_EQ(known_crc(list.file_crc(list.entries().at(32), source)), std::nullopt);

    // Once no process runs the file, nothing of it is kept.
    source.set_processes({});
    list.refresh(source);
    EXPECT_EQ(list.files_running(), 0u);
    EXPECT_TRUE(list.entries().empty());
}

// A chmod moves a file's change time on, so a process started after it runs another file to the
// list than one started before; but they are one file on the disk, read whole one at a time
// however often its owner runs it anew.
TEST(ProcessList, OneFileOnTheDiskIsReadWholeOneAtATimeWhateverItsChangeTime) {
    using namespace std::chrono_literals;
    FakeProcesses source;
    process_list list;
    const std::string bytes(300000, 'n');
    source.set_file("/home/u/near", bytes);
    source.add_process({10, "/home/u/near"});
    list.refresh(source);
    source.touch_file("/home/u/near");
    source.add_process({11, "/home/u/near"});
    list.refresh(source);
    const process_entry& before = list.entries().at(10);
    const process_entry& after = list.entries().at(11);
    ASSERT_NE(before.file, after.file);
    EXPECT_TRUE(list.file_crc(before, source).reading());
    EXPECT_TRUE(list.file_crc(after, source).reading());
    EXPECT_EQ(list.checksums().pending(), 1u);
    for (const process_entry* entry : {&before, &after}) {
        file_checksum crc;
        EXPECT_TRUE(platform::eventually(
            [&] { return !(crc = list.file_crc(*entry, source)).reading(); }, 10s, 1ms));
        EXPECT_EQ(known_crc(crc), crc_of(bytes));
    }
}

TEST(ProcessList, EveryProcessHasItsOwnFiveQuitRequestsThenTerminationRetriedWhileItFails) {
    FakeProcesses source;
    process_list list;
    source.set_file("/g/game", "GAME");
    source.set_processes({{40, "/g/game"}, {41, "/g/game"}});
    source.set_terminate_fails(true);
    list.refresh(source);
    const std::vector<close_step> expected = {
        close_step::quit_requested,   close_step::quit_requested, close_step::quit_requested,
        close_step::quit_requested,   close_step::quit_requested, close_step::terminate_failed,
        close_step::terminate_failed,
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        list.for_each_at("/g/game", [&](process_entry& e) {
            EXPECT_EQ(list.close(e, source), expected[i]) << "step " << i + 1;
        });
        list.refresh(source);
    }
    EXPECT_EQ(source.quit_requests(), (std::vector<pid_t>{40, 41, 40, 41, 40, 41, 40, 41, 40, 41}));
    EXPECT_EQ(source.terminate_requests().size(), 4u);
    EXPECT_EQ(list.attempt_count(40), 7u);

    source.set_terminate_fails(false);
    list.for_each_at("/g/game", [&](process_entry& e) {
        EXPECT_EQ(list.close(e, source), close_step::terminated);
    });
    EXPECT_EQ(list.attempt_count(40), 0u);
    list.refresh(source);
    EXPECT_FALSE(list.is_running("/g/game"));
}

TEST(ProcessList, AClosingStepNeverReachesAPidThatRunsAnotherFile) {
    FakeProcesses source;
    process_list list;
    source.set_file("/g/game", "GAME");
    source.set_processes({{50, "/g/game"}});
    list.refresh(source);
    process_entry& game = *list.find(50);
    for (int i = 0; i < 5; ++i) list.close(game, source);
    // The pid ends and is reused for another file before the list is refreshed.
    source.set_file("/g/other", "other");
    source.add_process({50, "/g/other"});
    EXPECT_EQ(list.close(game, source), close_step::not_running);
    EXPECT_EQ(source.list().size(), 1u);
}

TEST(ProcessList, FailedListingKeepsTheSnapshotAndIsLoggedOncePerChange) {
    log_capture log;
    FakeProcesses source;
    process_list list;
    source.set_processes({{60, "/g/game"}});
    list.refresh(source);
    source.set_list_fails(true);
    for (int i = 0; i < 5; ++i) list.refresh(source);
    EXPECT_TRUE(list.is_running("/g/game"));
    EXPECT_TRUE(list.started().empty());
    source.set_list_fails(false);
    list.refresh(source);
    list.refresh(source);
    source.set_list_fails(true);
    list.refresh(source);
    EXPECT_EQ(count_of(log.text(), "Process listing failed"), 2);
    EXPECT_EQ(count_of(log.text(), "Process listing works again"), 1);
}

// A source that, like the Linux listing with process events, can answer "nothing changed";
// the processes themselves come from a scripted table.
class quiet_source final : public platform::Processes {
  public:
    std::vector<ProcessInfo> list() override { return table.list(); }
    std::optional<std::vector<ProcessInfo>> list_if_changed(std::uint64_t& stamp) override {
        if (quiet && stamp != 0 && stamp == stamp_) return std::nullopt;
        auto listed = table.list();  // throws while the table's listing is made to fail
        stamp = ++stamp_;
        return listed;
    }
    std::optional<platform::RunningFile> executable(pid_t pid) override {
        ++identity_reads;
        if (before_read) before_read(pid);
        return table.executable(pid);
    }
    platform::UniqueFd open_executable(pid_t pid, const platform::FileIdentity& file) override {
        return table.open_executable(pid, file);
    }
    platform::SignalResult ask_to_quit(const ProcessInfo& p,
                                       const std::optional<platform::FileIdentity>& f) override {
        return table.ask_to_quit(p, f);
    }
    platform::SignalResult terminate(const ProcessInfo& p,
                                     const std::optional<platform::FileIdentity>& f) override {
        return table.terminate(p, f);
    }

    FakeProcesses table;
    bool quiet = true;
    int identity_reads = 0;
    // Runs before each identity read, between the listing and the read.
    std::function<void(pid_t)> before_read;

  private:
    std::uint64_t stamp_ = 0;
};

TEST(ProcessList, AnUnchangedAnswerKeepsTheSnapshotAndAFailureOrAnotherSourceListsAgain) {
    log_capture log;
    quiet_source source;
    process_list list;
    source.table.set_processes({{10, "/usr/bin/game"}});
    list.refresh(source);
    EXPECT_EQ(started_paths(list), (std::vector<std::string>{"/usr/bin/game"}));

    // "As before": the game still runs, nothing is new or read, and closing still reaches it.
    const int listings = source.table.list_calls();
    const int reads = source.identity_reads;
    list.refresh(source);
    EXPECT_EQ(source.table.list_calls(), listings);
    EXPECT_EQ(source.identity_reads, reads);
    EXPECT_TRUE(list.started().empty());
    EXPECT_TRUE(list.is_running("/usr/bin/game"));
    EXPECT_EQ(list.close(*list.find(10), source), close_step::quit_requested);

    // A whole listing of the same processes reads no file either.
    source.quiet = false;
    list.refresh(source);
    EXPECT_EQ(source.identity_reads, reads);

    // After a failed listing the next refresh must see a whole listing again, even from a
    // source that would answer "as before".
    source.table.set_list_fails(true);
    list.refresh(source);
    source.table.set_list_fails(false);
    source.quiet = true;
    source.table.set_processes({{10, "/usr/bin/game"}, {11, "/usr/bin/other"}});
    list.refresh(source);
    EXPECT_EQ(started_paths(list), (std::vector<std::string>{"/usr/bin/other"}));

    // A stamp from one source means nothing to another.
    quiet_source second;
    second.table.set_processes({{20, "/usr/bin/third"}});
    for (int i = 0; i < 2; ++i) {  // its stamps now run level with the first source's
        std::uint64_t stamp = 0;
        (void)second.list_if_changed(stamp);
    }
    list.refresh(second);
    EXPECT_TRUE(list.is_running("/usr/bin/third"));
    EXPECT_FALSE(list.is_running("/usr/bin/game"));
}

// A shell forks and runs a game: the listing saw the child still running the shell, and the
// child ran the game before its file was looked at. The process is the game's at the game's
// path, never the shell's path with the game's file, which would make the shell a copy of the
// game (and every shell the game's once that path was kept).
TEST(ProcessList, AProgramReplacedBetweenTheListingAndTheReadIsTakenAtItsNewPath) {
    quiet_source source;
    source.quiet = false;
    process_list list;
    source.table.set_file("/bin/sh", "SHELL");
    source.table.set_file("/g/game", "GAME");
    source.table.set_processes({{10, "/bin/sh"}});
    source.before_read = [&](pid_t pid) {
        source.before_read = nullptr;
        source.table.add_process({pid, "/g/game"});  // the exec
    };
    list.refresh(source);
    EXPECT_EQ(started_paths(list), (std::vector<std::string>{"/g/game"}));
    EXPECT_FALSE(list.is_running("/bin/sh"));
    EXPECT_EQ(known_crc(list.file_crc(list.entries().at(10), source)), crc_of("GAME"));

    // The next listing names the game under the same pid: the same process, nothing new.
    list.refresh(source);
    EXPECT_TRUE(list.started().empty());
    EXPECT_EQ(list.entries().at(10).first_path, "/g/game");
}

}  // namespace
