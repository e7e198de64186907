// The process list over a scripted process table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/crc32.h"
#include "core_fixture.h"
#include "platform/ascii.h"
#include "platform/testing/fake_processes.h"
#include "server/core/process_list.h"

namespace {

using platform::FakeProcesses;
using platform::ProcessInfo;

std::vector<std::string> entry_paths(const process_list& list) {
    std::vector<std::string> paths;
    for (const process_entry& e : list.entries()) paths.push_back(e.path);
    return paths;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(ProcessList, ToLowerPathChangesOnlyAsciiLetters) {
    EXPECT_EQ(platform::ascii_lower("/Opt/GAMES/Az_09.EXE"), "/opt/games/az_09.exe");
    EXPECT_EQ(platform::ascii_lower("/x/\xC3\x84\xFF@[`{"), "/x/\xC3\x84\xFF@[`{");
}

TEST(ProcessList, EntriesListOnlyPathsNewSinceThePreviousRefresh) {
    FakeProcesses source;
    process_list list;
    source.set_processes({{10, "/usr/bin/B"}, {11, "/usr/bin/a"}, {12, "/x"}});
    list.refresh(source);
    // Sorted by lower-cased path; a path of two characters or fewer is left out.
    EXPECT_EQ(entry_paths(list), (std::vector<std::string>{"/usr/bin/a", "/usr/bin/b"}));
    EXPECT_FALSE(list.is_running("/x"));
    EXPECT_TRUE(list.is_running("/USR/BIN/b"));

    // Restarted under a new pid between two refreshes: still running, not new.
    source.set_processes({{20, "/usr/bin/B"}, {11, "/usr/bin/a"}, {13, "/usr/bin/c"}});
    list.refresh(source);
    EXPECT_EQ(entry_paths(list), std::vector<std::string>{"/usr/bin/c"});

    list.refresh(source);
    EXPECT_TRUE(list.entries().empty());
}

TEST(ProcessList, RunningEntriesKeepTheIdentityReadAtTheStartWhileThePathRuns) {
    FakeProcesses source;
    process_list list;
    source.set_file("/g/game", "abc");
    source.set_processes({{10, "/g/game"}, {11, "/usr/bin/tool"}});
    list.refresh(source);
    ASSERT_EQ(list.running_entries().size(), 2u);
    process_entry& game = list.running_entries().at("/g/game");
    EXPECT_EQ(game.size, 3u);
    game.checksum_known = true;  // as after file_crc: kept while the path runs
    game.checksum = 7;

    // Another process starts and the tool ends: the game's entry is the same, read no more.
    source.set_file("/g/game", "changed");
    source.set_processes({{10, "/g/game"}, {12, "/usr/bin/Other"}});
    list.refresh(source);
    EXPECT_EQ(entry_paths(list), std::vector<std::string>{"/usr/bin/other"});
    std::vector<std::string> running;
    for (const auto& [path, entry] : list.running_entries()) running.push_back(entry.path);
    EXPECT_EQ(running, (std::vector<std::string>{"/g/game", "/usr/bin/other"}));
    EXPECT_EQ(list.running_entries().at("/g/game").size, 3u);
    EXPECT_EQ(list.running_entries().at("/g/game").checksum, 7u);

    // Ended and started again between two refreshes it is new, and read anew.
    source.set_processes({{12, "/usr/bin/Other"}});
    list.refresh(source);
    source.set_processes({{13, "/g/game"}, {12, "/usr/bin/Other"}});
    list.refresh(source);
    EXPECT_EQ(list.running_entries().at("/g/game").size, 7u);
    EXPECT_FALSE(list.running_entries().at("/g/game").checksum_known);
}

TEST(ProcessList, TwoProcessesOfOnePathAreClosedThroughTheFirst) {
    FakeProcesses source;
    process_list list;
    source.set_processes({{30, "/g/game"}, {31, "/g/game"}});
    list.refresh(source);
    EXPECT_EQ(list.entries().size(), 1u);
    EXPECT_EQ(list.close("/g/game", source), close_step::quit_requested);
    EXPECT_EQ(source.quit_requests(), (std::vector<ProcessInfo>{{30, "/g/game"}}));
}

TEST(ProcessList, CloseOfAPathNotRunningChangesNothing) {
    FakeProcesses source;
    process_list list;
    source.set_processes({{30, "/g/game"}});
    list.refresh(source);
    EXPECT_EQ(list.close("/g/other", source), close_step::not_running);
    EXPECT_EQ(list.attempt_entries(), 0u);
    EXPECT_TRUE(source.quit_requests().empty());
}

TEST(ProcessList, FiveQuitRequestsThenTerminationRetriedWhileItFails) {
    FakeProcesses source;
    process_list list;
    source.set_processes({{40, "/g/game"}});
    source.set_terminate_fails(true);
    list.refresh(source);
    const std::vector<close_step> expected = {
        close_step::quit_requested,   close_step::quit_requested, close_step::quit_requested,
        close_step::quit_requested,   close_step::quit_requested, close_step::terminate_failed,
        close_step::terminate_failed,
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list.close("/G/Game", source), expected[i]) << "step " << i + 1;
        list.refresh(source);
    }
    EXPECT_EQ(source.quit_requests().size(), 5u);
    EXPECT_EQ(source.terminate_requests().size(), 2u);
    EXPECT_EQ(list.attempt_count(40), 7u);

    source.set_terminate_fails(false);
    EXPECT_EQ(list.close("/g/game", source), close_step::terminated);
    EXPECT_EQ(list.attempt_count(40), 0u);
    list.refresh(source);
    EXPECT_FALSE(list.is_running("/g/game"));
}

TEST(ProcessList, AttemptsDoNotOutliveTheirProcess) {
    FakeProcesses source;
    process_list list;
    source.set_processes({{50, "/g/game"}, {51, "/g/other"}});
    list.refresh(source);
    for (int i = 0; i < 3; ++i) list.close("/g/game", source);
    for (int i = 0; i < 3; ++i) list.close("/g/other", source);
    EXPECT_EQ(list.attempt_entries(), 2u);

    // 50 ends; 51 is reused by a new program. Neither keeps a count.
    source.set_processes({{51, "/g/game"}});
    list.refresh(source);
    EXPECT_EQ(list.attempt_entries(), 0u);
    EXPECT_EQ(list.close("/g/game", source), close_step::quit_requested);
    EXPECT_EQ(list.attempt_count(51), 1u);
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
    source.set_list_fails(false);
    list.refresh(source);
    list.refresh(source);
    source.set_list_fails(true);
    list.refresh(source);
    EXPECT_EQ(count_of(log.text(), "Process listing failed"), 2);
    EXPECT_EQ(count_of(log.text(), "Process listing works again"), 1);
}

TEST(ProcessList, IdentityOfANewPathComesFromItsRealFile) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("pladorn-plist-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string real = (dir / "Game.bin").string();
    std::ofstream(real, std::ios::binary) << "abc";

    FakeProcesses source;
    source.set_file(real, "abc");
    source.set_processes({{70, real}, {71, "/nowhere/Missing"}});
    process_list list;
    list.refresh(source);
    std::vector<process_entry> entries = list.entries();
    ASSERT_EQ(entries.size(), 2u);
    process_entry& missing = entries[0].path == "/nowhere/missing" ? entries[0] : entries[1];
    process_entry& game = &missing == &entries[0] ? entries[1] : entries[0];

    // The lower-cased path names no file here; the real one does.
    EXPECT_EQ(game.size, 3u);
    const std::optional<std::uint32_t> first = list.file_crc(game);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first, try_file_crc32(real));
    // Computed once per entry: the file is not read again.
    std::ofstream(real, std::ios::binary) << "changed";
    EXPECT_EQ(list.file_crc(game), first);
    EXPECT_NE(try_file_crc32(real), first);

    EXPECT_FALSE(missing.size.has_value());
    EXPECT_FALSE(list.file_crc(missing).has_value());
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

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
    platform::SignalResult ask_to_quit(const ProcessInfo& p) override {
        return table.ask_to_quit(p);
    }
    platform::SignalResult terminate(const ProcessInfo& p) override { return table.terminate(p); }
    std::optional<std::uint64_t> file_size(const std::string& path) override {
        return table.file_size(path);
    }
    platform::UniqueFd open_regular_file(const std::string& path) override {
        return table.open_regular_file(path);
    }

    FakeProcesses table;
    bool quiet = true;

  private:
    std::uint64_t stamp_ = 0;
};

TEST(ProcessList, AnUnchangedAnswerKeepsTheSnapshotAndAFailureOrAnotherSourceListsAgain) {
    log_capture log;
    quiet_source source;
    process_list list;
    source.table.set_processes({{10, "/usr/bin/game"}});
    list.refresh(source);
    EXPECT_EQ(entry_paths(list), (std::vector<std::string>{"/usr/bin/game"}));

    // "As before": the game still runs, nothing is new, and closing still reaches it.
    const int listings = source.table.list_calls();
    list.refresh(source);
    EXPECT_EQ(source.table.list_calls(), listings);
    EXPECT_TRUE(list.entries().empty());
    EXPECT_TRUE(list.is_running("/USR/BIN/GAME"));
    EXPECT_EQ(list.close("/usr/bin/game", source), close_step::quit_requested);

    // After a failed listing the next refresh must see a whole listing again, even from a
    // source that would answer "as before".
    source.quiet = false;
    source.table.set_list_fails(true);
    list.refresh(source);
    source.table.set_list_fails(false);
    source.quiet = true;
    source.table.set_processes({{10, "/usr/bin/game"}, {11, "/usr/bin/other"}});
    list.refresh(source);
    EXPECT_EQ(entry_paths(list), (std::vector<std::string>{"/usr/bin/other"}));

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

}  // namespace
