#include "platform/processes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/spawn.h"
#include "platform/testing/fake_processes.h"
#include "process_children.h"
#include "temp_dir.h"

namespace platform {
namespace {

TEST(LinuxProcesses, ListFindsThisProcessInPidOrder) {
    const auto list = make_linux_processes()->list();
    const auto self = std::find_if(list.begin(), list.end(),
                                   [](const ProcessInfo& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, list.end());
    EXPECT_EQ(self->exe, self_exe());
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));
}

TEST(LinuxProcesses, ExecUnderAKnownPidIsSeen) {
    // The child is listed first with this test's executable, then replaces its program.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char byte;
        if (::read(go[0], &byte, 1) == 1) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    ::close(go[0]);
    auto processes = make_linux_processes();
    auto exe_of = [&](pid_t pid) {
        for (const ProcessInfo& p : processes->list()) {
            if (p.pid == pid) return p.exe;
        }
        return std::string();
    };
    EXPECT_EQ(exe_of(child), self_exe());

    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    std::string seen;
    for (int i = 0; i < 500 && (seen.empty() || seen == self_exe()); ++i) {
        ::usleep(10000);
        seen = exe_of(child);
    }
    EXPECT_EQ(seen, std::filesystem::canonical("/bin/sleep").string());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// Starts a child after the caller's first listing and ends it again: `listed` must see it
// appear and then disappear.
void expect_start_and_end_seen(const std::function<bool(pid_t)>& listed) {
    SleepingChild child;
    const pid_t pid = child.pid();
    EXPECT_TRUE(eventually([&] { return listed(pid); }));
    ::kill(pid, SIGKILL);
    child.reap();
    EXPECT_TRUE(eventually([&] { return !listed(pid); }));
}

TEST(LinuxProcesses, ProcessesStartedAndEndedAfterTheFirstListingAreSeen) {
    // Later listings may be kept up to date from the kernel's process events instead of
    // reading /proc again; a new process must still appear and an ended one disappear.
    auto processes = make_linux_processes();
    (void)processes->list();
    expect_start_and_end_seen([&](pid_t pid) {
        for (const ProcessInfo& p : processes->list())
            if (p.pid == pid) return true;
        return false;
    });
}

TEST(LinuxProcesses, ListIfChangedNeverHidesAStartOrAnEnd) {
    // A caller that keeps the last list and its stamp must see the same processes as one that
    // lists every time: a missing answer only ever means "as before".
    auto processes = make_linux_processes();
    std::uint64_t stamp = 0;
    std::vector<ProcessInfo> current;
    ASSERT_TRUE(processes->list_if_changed(stamp).has_value());  // a first call always lists
    current = processes->list();
    expect_start_and_end_seen([&](pid_t pid) {
        if (auto fresh = processes->list_if_changed(stamp)) current = std::move(*fresh);
        return std::any_of(current.begin(), current.end(),
                           [pid](const ProcessInfo& p) { return p.pid == pid; });
    });
}

// A flood of open files that takes every descriptor left costs the listing nothing: it goes on,
// and sees a process started meanwhile. In a child of its own, whose descriptor limit is small.
TEST(LinuxProcesses, TheListingGoesOnWhenNoDescriptorIsLeft) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        limit.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        const auto processes = make_linux_processes();
        bool seen = false;
        pid_t started = -1;
        try {
            processes->list();
            while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
            }
            if (errno != EMFILE) ::_exit(2);
            started = ::fork();
            if (started == 0) {
                ::pause();
                ::_exit(0);
            }
            // The first listing after the start, and one that reads the whole directory.
            for (int i = 0; i < 2 && !seen; ++i) {
                const auto list = processes->list();
                seen = std::any_of(list.begin(), list.end(),
                                   [&](const ProcessInfo& p) { return p.pid == started; });
            }
        } catch (const ProcessListError&) {
            ::kill(started, SIGKILL);
            ::_exit(3);
        }
        ::kill(started, SIGKILL);
        ::_exit(seen ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2: no flood could be made, 3: the listing failed, 4: the new process was not listed";
}

TEST(LinuxProcesses, ListOverAFakeProcTree) {
    // Symlinks stand in for the exe links: readlink gives their target text as /proc does.
    TempDir proc;
    auto add = [&](const std::string& pid, const std::string& target) {
        std::filesystem::create_directory(proc.file(pid));
        if (!target.empty()) std::filesystem::create_symlink(target, proc.file(pid + "/exe"));
    };
    add("42", "/usr/games/tetris (deleted)");
    add("7", "/usr/bin/editor");
    add("100", "");  // no readable exe: a kernel thread or another user's process
    add("self", "/usr/bin/ignored");
    add("12a", "/usr/bin/ignored");
    proc.write("99", "");  // a plain file named like a pid has no exe link either

    const auto list = make_linux_processes(proc.path())->list();
    const std::vector<ProcessInfo> expected = {{7, "/usr/bin/editor"}, {42, "/usr/games/tetris"}};
    EXPECT_EQ(list, expected);
}

TEST(LinuxProcesses, FailedListingIsAnErrorNotAnEmptyList) {
    TempDir dir;
    EXPECT_THROW(make_linux_processes(dir.file("gone"))->list(), ProcessListError);
    EXPECT_TRUE(make_linux_processes(dir.path())->list().empty());
}

// The file of a process as `executable` gives it, without its path.
std::optional<FileIdentity> file_of(const std::optional<RunningFile>& running) {
    if (!running) return std::nullopt;
    return running->file;
}

TEST(LinuxProcesses, TerminateChecksTheExecutableFirst) {
    SleepingChild child;
    ASSERT_NE(child.exe(), self_exe());
    auto processes = make_linux_processes();
    const std::optional<FileIdentity> file = file_of(processes->executable(child.pid()));
    ASSERT_TRUE(file.has_value());
    FileIdentity other = *file;
    ++other.inode;

    // The pid now runs something else than the caller saw: nothing may be sent, whether the
    // caller knows the file or only the path.
    EXPECT_EQ(processes->terminate({child.pid(), "/usr/games/tetris"}, std::nullopt),
              SignalResult::not_running);
    EXPECT_EQ(processes->ask_to_quit({child.pid(), "/usr/games/tetris"}, std::nullopt),
              SignalResult::not_running);
    EXPECT_EQ(processes->terminate({child.pid(), child.exe()}, other), SignalResult::not_running);
    EXPECT_TRUE(child.alive());

    // The file decides, not the path it was listed under.
    EXPECT_EQ(processes->terminate({child.pid(), "/renamed/since"}, file), SignalResult::sent);
    EXPECT_EQ(child.reap(), SIGKILL);
}

TEST(LinuxProcesses, AskToQuitSendsTerm) {
    SleepingChild child;
    EXPECT_EQ(make_linux_processes()->ask_to_quit({child.pid(), child.exe()}, std::nullopt),
              SignalResult::sent);
    EXPECT_EQ(child.reap(), SIGTERM);
}

TEST(LinuxProcesses, EndedProcessIsNotRunning) {
    const std::string exe = [] {
        SleepingChild probe;
        return probe.exe();
    }();
    SleepingChild child;
    const pid_t pid = child.pid();
    auto processes = make_linux_processes();
    const std::optional<FileIdentity> file = file_of(processes->executable(pid));
    ASSERT_TRUE(file.has_value());
    ::kill(pid, SIGKILL);
    child.reap();
    EXPECT_EQ(processes->executable(pid), std::nullopt);
    EXPECT_FALSE(processes->open_executable(pid, *file).valid());
    for (const pid_t gone : {pid, 0, -1}) {
        SCOPED_TRACE(gone);
        EXPECT_EQ(processes->terminate({gone, exe}, std::nullopt), SignalResult::not_running);
        EXPECT_EQ(processes->terminate({gone, exe}, file), SignalResult::not_running);
    }
}

// The file a process runs is known through the process, whatever becomes of its path: removed
// or renamed, it has the same identity and the same contents, and the process is still ended.
TEST(LinuxProcesses, TheRunningFileIsReadThroughTheProcessWhateverBecomesOfItsPath) {
    TempDir dir;
    const std::string game = dir.file("game");
    std::filesystem::copy_file("/bin/sleep", game);
    std::filesystem::permissions(game, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    const std::string contents = read_all(open_regular_file(game).get());
    ASSERT_FALSE(contents.empty());

    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "renamed");
        std::filesystem::copy_file(game, dir.file("copy"),
                                   std::filesystem::copy_options::overwrite_existing);
        SleepingChild child(dir.file("copy"));
        auto processes = make_linux_processes();
        const std::optional<RunningFile> running = processes->executable(child.pid());
        ASSERT_TRUE(running.has_value());
        const std::optional<FileIdentity> file = running->file;
        EXPECT_EQ(file->size, std::filesystem::file_size(game));
        EXPECT_EQ(running->path, dir.file("copy"));

        if (removed) {
            std::filesystem::remove(dir.file("copy"));
        } else {
            std::filesystem::rename(dir.file("copy"), dir.file("copy-renamed"));
        }
        // Another file at the old path is not the process's.
        std::filesystem::copy_file("/bin/true", dir.file("copy"),
                                   std::filesystem::copy_options::overwrite_existing);
        // The same file, at the path the file system now gives it (where it was, once removed).
        // Its change time moved on (a removal or a rename counts as a change of the file), which
        // the check before a signal leaves out.
        const std::optional<RunningFile> now = processes->executable(child.pid());
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->path, dir.file(removed ? "copy" : "copy-renamed"));
        EXPECT_TRUE(still_runs(now->file, *file));
        EXPECT_NE(now->file.change_time_ns, file->change_time_ns);
        UniqueFd fd = processes->open_executable(child.pid(), *file);
        ASSERT_TRUE(fd.valid());
        EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_TRUE(read_all(fd.get()) == contents);
        FileIdentity other = *file;
        ++other.inode;
        EXPECT_FALSE(processes->open_executable(child.pid(), other).valid());

        EXPECT_EQ(processes->terminate({child.pid(), dir.file("copy")}, file), SignalResult::sent);
        EXPECT_EQ(child.reap(), SIGKILL);
        std::filesystem::remove(dir.file("copy-renamed"));
    }
}

// A rename is no process event: with events, a listing shows a renamed file's new path only at
// its next read of the whole directory, which the environment can make come sooner.
TEST(LinuxProcesses, TheEnvironmentSetsHowOftenTheWholeDirectoryIsRead) {
    TempDir dir;
    std::string game = copy_program("/bin/sleep", dir.file("game"));
    SleepingChild child(game);
    struct Case {
        const char* passes;  // PLADORN_FULL_LISTING_PASSES; nullptr: unset
        bool soon;           // the new path shows at the second listing
    } const cases[] = {{nullptr, false}, {"0", false}, {"2x", false}, {"2", true}};
    int renames = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passes ? c.passes : "unset");
        if (c.passes) ::setenv("PLADORN_FULL_LISTING_PASSES", c.passes, 1);
        auto processes = make_linux_processes();  // reads the variable here
        ::unsetenv("PLADORN_FULL_LISTING_PASSES");
        auto path_listed = [&] {
            for (const ProcessInfo& p : processes->list())
                if (p.pid == child.pid()) return p.exe;
            return std::string();
        };
        EXPECT_EQ(path_listed(), game);
        const std::string renamed = dir.file("game-" + std::to_string(++renames));
        std::filesystem::rename(game, renamed);
        game = renamed;
        const std::string second = path_listed();
        if (!c.passes && second == game) GTEST_SKIP() << "no process events here";
        EXPECT_EQ(second == game, c.soon);
    }
}

TEST(FileIdentity, OnlyRegularFilesHaveASizeAndOpen) {
    TempDir dir;
    const std::string file = dir.write("game.exe", std::string(1234, 'x'));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(file, dir.file("link"));

    EXPECT_EQ(regular_file_size(file), 1234u);
    EXPECT_EQ(regular_file_size(dir.file("link")), 1234u);
    EXPECT_EQ(regular_file_size(dir.write("empty", "")), 0u);
    for (const std::string& path : {fifo, dir.path(), std::string("/dev/null"), dir.file("no")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(regular_file_size(path), std::nullopt);
        // A FIFO without a writer would block a plain open; this must return at once.
        EXPECT_FALSE(open_regular_file(path).valid());
    }
    UniqueFd fd = open_regular_file(file);
    ASSERT_TRUE(fd.valid());
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(FakeProcesses, ScriptsListingSignalsAndFiles) {
    FakeProcesses fake;
    fake.set_file("/g/a", "MZ\x1a");
    fake.set_processes({{10, "/g/a"}, {11, "/g/b"}});
    const std::vector<ProcessInfo> listed = fake.list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_NE(listed[0].start_mark, listed[1].start_mark);

    fake.set_list_fails(true);
    EXPECT_THROW(fake.list(), ProcessListError);
    fake.set_list_fails(false);

    // A process runs the file that was at its path when it was first looked at.
    const std::optional<FileIdentity> a = file_of(fake.executable(10));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->size, 3u);
    EXPECT_EQ(fake.executable(11), std::nullopt);  // no file at its path

    // Renamed, it is listed under the new name as the same process; a new file at the old
    // name is not the process's.
    fake.rename_file("/g/a", "/g/renamed");
    EXPECT_EQ(fake.list()[0], (ProcessInfo{10, "/g/renamed", listed[0].start_mark}));
    fake.set_file("/g/a", "another file");
    const std::optional<RunningFile> renamed = fake.executable(10);
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(renamed->path, "/g/renamed");
    EXPECT_TRUE(still_runs(renamed->file, *a));
    EXPECT_NE(renamed->file, *a);  // the rename moved its change time on
    UniqueFd fd = fake.open_executable(10, *a);
    ASSERT_TRUE(fd.valid());
    char buf[8];
    EXPECT_EQ(::read(fd.get(), buf, sizeof(buf)), 3);

    EXPECT_EQ(fake.ask_to_quit({10, "/g/a"}, a), SignalResult::sent);
    EXPECT_EQ(fake.terminate({10, "/g/renamed"}, FileIdentity{1, 999, 3}),
              SignalResult::not_running);  // another file
    fake.set_terminate_fails(true);
    EXPECT_EQ(fake.terminate({10, "/g/x"}, a), SignalResult::failed);
    fake.set_terminate_fails(false);
    EXPECT_EQ(fake.terminate({10, "/g/x"}, a), SignalResult::sent);
    EXPECT_EQ(fake.terminate({11, "/g/b"}, std::nullopt), SignalResult::sent);
    EXPECT_TRUE(fake.list().empty());
    EXPECT_EQ(fake.terminate_requests(), (std::vector<pid_t>{10, 10, 10, 11}));
    EXPECT_EQ(fake.quit_requests(), std::vector<pid_t>{10});
}

TEST(FakeProcesses, ScriptsALoaderAPathTooLongAndAListingWithoutMarks) {
    FakeProcesses fake;
    fake.set_file("/lib/ld.so", "loader");
    fake.set_file("/g/game", "game bytes");
    fake.set_file("/g/deep", "deep");
    fake.add_loader_process({20, "/lib/ld.so"}, "/g/game", 1);
    fake.add_process({21, "/g/deep"});
    fake.set_path_too_long(21, "deep");

    // Until the loader has mapped its program (one listing here), it is known by itself.
    const std::optional<RunningFile> loader = fake.executable(20);
    ASSERT_TRUE(loader.has_value());
    EXPECT_TRUE(loader->program_pending);
    EXPECT_EQ(loader->path, "/lib/ld.so");
    const std::vector<ProcessInfo> listed = fake.list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].exe, "/lib/ld.so");
    EXPECT_EQ(listed[1], (ProcessInfo{21, "", listed[1].start_mark, true}));
    EXPECT_EQ(fake.executable(21)->name, "deep");
    EXPECT_NE(listed[1].start_mark, 0u);

    const std::optional<RunningFile> program = fake.executable(20);
    ASSERT_TRUE(program.has_value());
    EXPECT_TRUE(program->through_loader);
    EXPECT_FALSE(program->program_pending);
    EXPECT_EQ(program->path, "/g/game");
    EXPECT_EQ(program->file.size, 10u);
    for (const auto& [file, contents] :
         {std::pair{program->file, "game bytes"}, std::pair{loader->file, "loader"}}) {
        UniqueFd fd = fake.open_executable(20, file);
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(read_all(fd.get()), contents);
    }

    const std::optional<RunningFile> deep = fake.executable(21);
    ASSERT_TRUE(deep.has_value());
    EXPECT_EQ(deep->path, "");
    EXPECT_TRUE(deep->path_too_long);
    EXPECT_EQ(deep->file.size, 4u);

    fake.set_start_marks(false);
    for (const ProcessInfo& p : fake.list()) EXPECT_EQ(p.start_mark, 0u);

    EXPECT_EQ(fake.terminate(listed[0], FileIdentity{1, 999, 3}), SignalResult::not_running);
    EXPECT_EQ(fake.terminate(listed[0], program->file), SignalResult::sent);
    EXPECT_EQ(fake.ask_to_quit(listed[1], std::nullopt), SignalResult::sent);
    EXPECT_EQ(fake.ask_to_quit({21, "/g/deep"}, std::nullopt), SignalResult::not_running);
}

}  // namespace
}  // namespace platform
