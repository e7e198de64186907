// The ways a process keeps its file out of the plain sight of /proc/<pid>/exe, tried with real
// processes: run through the dynamic loader, started from a folder deeper than a path may be
// long, or with its first thread ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/processes.h"
#include "platform/spawn.h"
#include "platform/testing/elf_program.h"
#include "platform/testing/held_threads.h"
#include "process_children.h"
#include "temp_dir.h"

namespace platform {
namespace {

// `ld.so ./game` runs the game with the loader as the process's file; a copy of the loader
// under another name does the same. Such a process is known by the program the loader mapped:
// its file, its path and its bytes, and the check before a signal asks for that program. A
// position-independent program is mapped next to the loader (below it, or above it in the legacy
// layout that setarch -L asks for), one linked at a fixed address (ELF type EXEC) at that
// address, below the libraries.
TEST(LinuxProcesses, AProcessRunThroughTheDynamicLoaderIsKnownByItsProgram) {
    const std::string loader = dynamic_loader_of("/bin/sleep");
    if (loader.empty()) GTEST_SKIP() << "/bin/sleep names no dynamic loader";
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may open the program that a dynamic loader maps "
                        "(/proc/<pid>/map_files)";
    TempDir dir;
    const std::string game = copy_program("/bin/sleep", dir.file("game"));
    const std::string helper = copy_program(loader, dir.file("helper"));
    const std::string fixed = std::filesystem::canonical(PLADORN_FIXED_ADDRESS_SLEEPER).string();
    ASSERT_EQ(dynamic_loader_of(fixed), loader);
    struct utsname machine;
    ASSERT_EQ(::uname(&machine), 0);

    struct Case {
        std::vector<std::string> runner;  // the command before the program
        std::string program;
    } const cases[] = {
        {{loader}, game},
        {{helper}, game},
        {{loader}, fixed},
        {{"/usr/bin/setarch", machine.machine, "-L", loader}, game},
    };
    for (const Case& c : cases) {
        const std::string& runner = c.runner.back();
        const std::string& program = c.program;
        SCOPED_TRACE(c.runner.front() + " " + program);
        if (::access(c.runner.front().c_str(), X_OK) != 0) continue;  // no setarch here
        std::vector<std::string> argv = c.runner;
        argv.insert(argv.end(), {program, "30"});
        SleepingChild child(argv);
        auto processes = make_linux_processes();
        std::optional<RunningFile> running;
        // The loader maps the program before anything else it does, at once after the exec.
        ASSERT_TRUE(eventually([&] {
            running = processes->executable(child.pid());
            // Settled once the kinds of the files it maps are read, each on a thread of its own.
            return running && running->through_loader && !running->program_pending;
        }));
        EXPECT_FALSE(running->program_pending);
        EXPECT_EQ(running->path, program);
        EXPECT_EQ(running->file, identity_at(program));
        UniqueFd fd = processes->open_executable(child.pid(), running->file);
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(read_all(fd.get()) == read_file(program));

        FileIdentity other = running->file;
        ++other.inode;
        EXPECT_FALSE(processes->open_executable(child.pid(), other).valid());
        EXPECT_EQ(processes->terminate({child.pid(), runner}, other), SignalResult::not_running);
        EXPECT_TRUE(child.alive());
        EXPECT_EQ(processes->terminate({child.pid(), runner}, running->file), SignalResult::sent);
        EXPECT_EQ(child.reap(), SIGKILL);
    }
}

// The process chooses what else it maps: a library preloaded into the game maps a program
// linked at a fixed address below everything, where the loader's program would lie. The game
// is the process's all the same: among the files it maps to execute, with its path, read
// through it, and the file the check before a signal accepts.
TEST(LinuxProcesses, EveryFileThatALoadersProcessMapsToExecuteIsItsFile) {
    const std::string loader = dynamic_loader_of("/bin/sleep");
    if (loader.empty()) GTEST_SKIP() << "/bin/sleep names no dynamic loader";
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may open the files that a process maps "
                        "(/proc/<pid>/map_files)";
    TempDir dir;
    const std::string game = copy_program("/bin/sleep", dir.file("game"));
    const std::string fixed = std::filesystem::canonical(PLADORN_FIXED_ADDRESS_SLEEPER).string();
    SleepingChild child({"/usr/bin/env", std::string("LD_PRELOAD=") + PLADORN_PLANT,
                         "PLADORN_PLANTED_FILE=" + fixed, loader, game, "30"});
    auto processes = make_linux_processes();
    std::optional<RunningFile> running;
    ASSERT_TRUE(eventually([&] {
        running = processes->executable(child.pid());
        return running && running->through_loader && running->file == identity_at(fixed);
    })) << "the planted program was not taken for the loader's program";
    const FileIdentity file = identity_at(game);
    const auto mapped =
        std::find(running->other_files.begin(), running->other_files.end(), MappedFile{file, game});
    EXPECT_NE(mapped, running->other_files.end());
    EXPECT_EQ(std::count_if(running->other_files.begin(), running->other_files.end(),
                            [&](const MappedFile& m) { return m.file == running->file; }),
              0);
    UniqueFd fd = processes->open_executable(child.pid(), file);
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(read_all(fd.get()) == read_file(game));

    FileIdentity other = file;
    ++other.inode;
    EXPECT_FALSE(processes->open_executable(child.pid(), other).valid());
    EXPECT_EQ(processes->ask_to_quit({child.pid(), loader}, other), SignalResult::not_running);
    EXPECT_TRUE(child.alive());
    EXPECT_EQ(processes->terminate({child.pid(), loader}, file), SignalResult::sent);
    EXPECT_EQ(child.reap(), SIGKILL);
}

// Until the loader has mapped a program (here it waits for a FIFO to open), the process is
// known by the loader's own file, and the caller is told to look again. A static-pie program
// (ldconfig here, likewise waiting for a FIFO) has no interpreter either, but is no loader: once
// its kind is read it is known by its own file, for good.
TEST(LinuxProcesses, ALoaderThatHasMappedNoProgramYetIsKnownByItselfUntilItHas) {
    const std::string loader = dynamic_loader_of("/bin/sleep");
    if (loader.empty()) GTEST_SKIP() << "/bin/sleep names no dynamic loader";
    TempDir dir;
    const std::string helper = copy_program(loader, dir.file("helper"));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string ldconfig = std::filesystem::canonical("/sbin/ldconfig").string();
    struct Case {
        std::vector<std::string> argv;
        bool pending;
    } const cases[] = {
        {{helper, fifo}, true},
        // Static-pie on Debian; reads the FIFO as its cache file, and writes nothing.
        {{ldconfig, "-C", fifo, "-p"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        SleepingChild child(c.argv);
        auto processes = make_linux_processes();

        // The kind of a file is read on a thread of its own: until that read has ended, any
        // process is to be looked at again.
        std::optional<RunningFile> running;
        ASSERT_TRUE(eventually([&] {
            running = processes->executable(child.pid());
            return running && running->program_pending == c.pending;
        }));
        EXPECT_FALSE(running->through_loader);
        EXPECT_EQ(running->path, c.argv[0]);
        EXPECT_EQ(running->file, identity_at(c.argv[0]));
        EXPECT_TRUE(processes->open_executable(child.pid(), running->file).valid());
        EXPECT_EQ(processes->terminate({child.pid(), c.argv[0]}, running->file),
                  SignalResult::sent);
        EXPECT_EQ(child.reap(), SIGKILL);
    }
}

// A chain of folders whose path is longer than the kernel can name, made and removed relative
// to descriptors, with a copy of sleep at the bottom.
class DeepFolder {
  public:
    explicit DeepFolder(const std::string& parent) {
        const std::string name(200, 'd');
        fds_.emplace_back(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < 22; ++i) {  // 22 * 201 characters: beyond PATH_MAX (4096)
            EXPECT_EQ(::mkdirat(fds_.back().get(), name.c_str(), 0700), 0);
            fds_.emplace_back(
                ::openat(fds_.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        UniqueFd out(::openat(bottom(), kProgram, O_WRONLY | O_CREAT | O_CLOEXEC, 0700));
        contents_ = read_file("/bin/sleep");
        EXPECT_EQ(write_all(out.get(), contents_.data(), contents_.size()), 0);
    }
    ~DeepFolder() {
        ::unlinkat(bottom(), kProgram, 0);
        const std::string name(200, 'd');
        for (std::size_t i = fds_.size() - 1; i > 0; --i) {
            fds_[i] = UniqueFd();
            ::unlinkat(fds_[i - 1].get(), name.c_str(), AT_REMOVEDIR);
        }
    }
    int bottom() const { return fds_.back().get(); }
    const std::string& contents() const { return contents_; }
    // Starts the program there by a relative path, as a shell that went down the folders would.
    pid_t start() const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::fchdir(bottom()) == 0)
                ::execl(kProgram, kProgram, "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    static constexpr const char* kProgram = "./deep-game";

  private:
    std::vector<UniqueFd> fds_;
    std::string contents_;
};

// The kernel gives no path for these processes through /proc/<pid>/exe, but each runs a file
// all the same: it is listed, its file is read through it, and it can be ended. A process whose
// first thread ended may keep any number of ended threads (a tracer holds them) before the one
// that runs.
TEST(LinuxProcesses, AProcessWhoseExeLinkCannotBeReadIsStillListedAndEnded) {
    TempDir dir;
    DeepFolder deep(dir.path());
    const std::string first_thread_ends =
        std::filesystem::canonical(PLADORN_FIRST_THREAD_ENDS).string();
    struct Case {
        const char* name;
        std::function<pid_t()> start;
        ProcessInfo listed;  // its pid set once started
        FileIdentity file;
        std::string contents;
        std::size_t held = 0;  // threads named "held" that end before the first one does
    };
    const Case cases[] = {
        {"path too long",
         [&] { return deep.start(); },
         {0, "", 0, true},
         identity_at("/proc/self/fd/" + std::to_string(deep.bottom()) + "/deep-game"),
         deep.contents()},
        {"first thread ended",
         [&] {
             spawn_request request;
             request.argv = {first_thread_ends, "30"};
             request.env = current_environment();
             return spawn_process(request);
         },
         {0, first_thread_ends},
         identity_at(first_thread_ends),
         read_file(first_thread_ends)},
        {"first thread ended after eight that a tracer holds",
         [&] {
             spawn_request request;
             request.argv = {first_thread_ends, "30", "8"};
             request.env = current_environment();
             return spawn_process(request);
         },
         {0, first_thread_ends},
         identity_at(first_thread_ends),
         read_file(first_thread_ends),
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto processes = make_linux_processes();
        (void)processes->list();  // with events, the process is then seen through them
        SleepingChild child(c.start());
        std::optional<HeldThreads> held;
        if (c.held != 0) {
            held.emplace(child.pid(), "held", c.held);
            ASSERT_TRUE(held->holding());
            // The first thread ends once the held ones have.
            ASSERT_TRUE(eventually([&] { return child.exe().empty(); }));
        }
        ProcessInfo expected = c.listed;
        expected.pid = child.pid();
        auto listed_as_expected = [&](Processes& source) {
            for (ProcessInfo p : source.list()) {
                p.start_mark = 0;
                if (p == expected) return true;
            }
            return false;
        };
        EXPECT_TRUE(eventually([&] { return listed_as_expected(*processes); }));
        EXPECT_TRUE(listed_as_expected(*make_linux_processes()));  // a listing's first read
        // Without events (they are only taken for "/proc" as such): every listing reads all.
        EXPECT_TRUE(listed_as_expected(*make_linux_processes("/proc/")));

        const std::optional<RunningFile> running = processes->executable(child.pid());
        ASSERT_TRUE(running.has_value());
        EXPECT_EQ(running->file, c.file);
        EXPECT_EQ(running->path, expected.exe);
        EXPECT_EQ(running->path_too_long, expected.path_too_long);
        // The log names a process whose path cannot be read by its own name.
        EXPECT_EQ(running->name, expected.path_too_long ? "deep-game" : "");
        UniqueFd fd = processes->open_executable(child.pid(), c.file);
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(read_all(fd.get()) == c.contents);
        FileIdentity other = c.file;
        ++other.inode;
        EXPECT_EQ(processes->terminate(expected, other), SignalResult::not_running);
        EXPECT_TRUE(child.alive());
        EXPECT_EQ(processes->terminate(expected, c.file), SignalResult::sent);
        held.reset();  // the held threads keep the process from its parent
        EXPECT_EQ(child.reap(), SIGKILL);
    }
}

}  // namespace
}  // namespace platform
