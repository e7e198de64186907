// A path found as a copy names the game only through its file: the server program, run as root
// against real processes, ends a copy of a blocked game and never a harmless program that has
// the copy's path in another mount namespace, ran at it before a copy was moved over it, takes
// it after a restart, or runs from anonymous memory of the copy's name; and a stream of copies
// costs its log a bounded number of lines, whose counts a stop still writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "blocked_game_fixture.h"
#include "platform/spawn.h"
#include "platform/testing/eventually.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

class CopyPath : public blocked_game_test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(blocked_game_test::SetUp());
        original_ = write_game_file(games_ + "/Game");
        ASSERT_NO_FATAL_FAILURE(add_game(original_));
        ASSERT_NO_FATAL_FAILURE(block());
    }

    std::string original_;
};

// A folder that every user may enter and read, for programs that an unprivileged user runs.
// Removed with what it holds.
class open_folder {
  public:
    open_folder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pdcopy-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category());
        path_ = pattern;
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    }
    ~open_folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void let_everyone_run(const std::string& path) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Runs `argv` to its end (killed after ten seconds) with its output in `output`: the exit code,
// or 128 + the signal that ended it.
int run_to_end(const std::vector<std::string>& argv, const std::string& output) {
    platform::spawn_request request;
    request.argv = argv;
    request.env = platform::current_environment();
    request.output = output;
    request.error_output = output;
    request.truncate_outputs = true;
    const pid_t pid = platform::spawn_process(request);
    int status = 0;
    if (!platform::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The full path of the program `name` found through PATH, "" when none is there.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// How the copy enters a mount namespace of its own, where it is bound over the harmless
// program's path and run from there.
struct namespace_case {
    const char* name;
    std::vector<std::string> enter;
    bool unprivileged;
};

void PrintTo(const namespace_case& c, std::ostream* os) {
    *os << c.name;
}

const namespace_case namespace_cases[] = {
    {"AsRoot", {"unshare", "-m"}, false},
    {"AsAnUnprivilegedUser",
     {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "unshare", "-Urm"},
     true},
};

class CopyPathInAnotherMountNamespace : public CopyPath,
                                        public ::testing::WithParamInterface<namespace_case> {};

TEST_P(CopyPathInAnotherMountNamespace, EndsTheCopyAndNotTheProgramAtThatPathOutside) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting and changing users need root";
    const namespace_case& c = GetParam();
    if (c.unprivileged) {
        std::ifstream allowed("/proc/sys/kernel/unprivileged_userns_clone");
        int value = 1;
        if (allowed >> value && value == 0)
            GTEST_SKIP() << "unprivileged user namespaces are off "
                            "(/proc/sys/kernel/unprivileged_userns_clone is 0)";
    }
    // The commands are started without a shell, so by their full paths.
    std::vector<std::string> enter = c.enter;
    const std::vector<std::string> needed = {c.enter.front(), "unshare", "sh", "mount"};
    for (const std::string& name : needed) {
        const std::string found = find_program(name);
        if (found.empty()) GTEST_SKIP() << name << " is not installed";
        if (enter.front() == name) enter.front() = found;
    }
    const open_folder folder;
    const std::string harmless_path = write_other_program(folder.path() + "/tool");
    const std::string copy = copy_of(original_, folder.path() + "/copy");
    let_everyone_run(harmless_path);
    let_everyone_run(copy);

    // Whether this machine lets the namespace be made and the file bound in it at all.
    std::vector<std::string> probe = enter;
    probe.insert(probe.end(), {"sh", "-c", "mount --bind \"$0\" \"$1\"", copy, harmless_path});
    const std::string probe_output = folder.path() + "/probe.out";
    if (run_to_end(probe, probe_output) != 0)
        GTEST_SKIP() << "cannot bind a file in a mount namespace of its own here: "
                     << temp_installation::read_file(probe_output);

    const auto harmless = start(harmless_path);
    ASSERT_NO_FATAL_FAILURE(wait_seen(*harmless, harmless_path));
    std::vector<std::string> argv = enter;
    argv.insert(argv.end(),
                {"sh", "-c", "mount --bind \"$0\" \"$1\" && exec \"$1\" 60", copy, harmless_path});
    child_process in_namespace(argv);

    expect_only_the_copy_ended(in_namespace, {harmless.get()});
    EXPECT_FALSE(game_lists(harmless_path)) << log();
    // One line names the path and says where it was found.
    std::istringstream lines(installation_.read_log());
    bool said = false;
    for (std::string line; std::getline(lines, line);)
        said = said || (line.find("Found copy of Game at " + harmless_path) != std::string::npos &&
                        line.find("another mount namespace") != std::string::npos);
    EXPECT_TRUE(said) << log();
}

INSTANTIATE_TEST_SUITE_P(Users, CopyPathInAnotherMountNamespace,
                         ::testing::ValuesIn(namespace_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CopyPath, ACopyMovedOverTheFileOfARunningProgramEndsWithoutIt) {
    const std::string path = write_other_program(elsewhere_ + "/tool");
    const auto harmless = start(path);
    ASSERT_NO_FATAL_FAILURE(wait_seen(*harmless, path));
    // The harmless program runs on from its old file, which no longer has a name.
    copy_of(original_, elsewhere_ + "/tool.new");
    fs::rename(elsewhere_ + "/tool.new", path);
    const auto copy = start(path);
    expect_only_the_copy_ended(*copy, {harmless.get()});
}

TEST_F(CopyPath, AFormerCopyPathAfterARestartNamesNoOtherProgram) {
    const std::string former = elsewhere_ + "/former";
    const auto first = start(copy_of(original_, former));
    const auto lived = time_to_end({first.get()});
    ASSERT_EQ(first->ended_by(), SIGTERM) << log();
    EXPECT_LT(lived, 1s) << log();
    ASSERT_TRUE(game_lists(former)) << log();

    ASSERT_NO_FATAL_FAILURE(restart_server());
    fs::remove(former);
    const auto harmless = start(write_other_program(former));
    ASSERT_TRUE(platform::eventually([&] { return harmless->runs(former); }, 5s));
    // The game is still blocked: a new copy elsewhere is ended.
    const auto control = start(copy_of(original_, elsewhere_ + "/control"));
    expect_only_the_copy_ended(*control, {harmless.get()});
}

// Starts the bytes of `file` from an anonymous memory file named `name`; the process's exe link
// reads "/memfd:<name> (deleted)".
std::unique_ptr<child_process> start_from_memory(const std::string& name, const std::string& file) {
    // Not close-on-exec: the child runs the file through the descriptor it inherits.
    platform::UniqueFd memory(::memfd_create(name.c_str(), 0));
    if (!memory.valid()) throw std::system_error(errno, std::generic_category(), "memfd_create");
    const std::string bytes = temp_installation::read_file(file);
    if (platform::write_all(memory.get(), bytes.data(), bytes.size()) != 0)
        throw std::runtime_error("cannot fill the memory file");
    // A descriptor that only reads, so that no descriptor open for writing is run.
    const std::string own = "/proc/self/fd/" + std::to_string(memory.get());
    platform::UniqueFd reading(::open(own.c_str(), O_RDONLY));
    if (!reading.valid()) throw std::system_error(errno, std::generic_category(), own);
    memory.close_now();
    return std::make_unique<child_process>(
        std::vector<std::string>{"/proc/self/fd/" + std::to_string(reading.get()), "60"});
}

TEST_F(CopyPath, OfProgramsInAnonymousMemoryOfOneNameOnlyTheCopyIsEnded) {
    // A name of this test's own: a server that took the name for the game would end every
    // process of that name on the machine.
    const std::string name = "pladorn-test-" + std::to_string(::getpid());
    std::vector<std::unique_ptr<child_process>> harmless;
    std::vector<child_process*> all_harmless;
    for (int i = 0; i < 3; ++i) {
        const std::string file = write_other_program(elsewhere_ + "/tool" + std::to_string(i));
        harmless.push_back(start_from_memory(name, file));
        all_harmless.push_back(harmless.back().get());
    }
    for (child_process* p : all_harmless) ASSERT_NO_FATAL_FAILURE(wait_seen(*p, "/memfd:" + name));
    const auto copy = start_from_memory(name, original_);
    expect_only_the_copy_ended(*copy, all_harmless);
}

// Of the copies found in one second, the first is written and the others are counted; a stop
// that comes within that second still writes their count.
TEST_F(CopyPath, TheCountOfCopiesFoundJustBeforeAStopIsWritten) {
    const auto first = start(copy_of(original_, elsewhere_ + "/first"));
    const auto second = start(copy_of(original_, elsewhere_ + "/second"));
    time_to_end({first.get(), second.get()});
    ASSERT_EQ(first->ended_by(), SIGTERM) << log();
    ASSERT_EQ(second->ended_by(), SIGTERM) << log();
    ASSERT_EQ(server_->stop(), 0);
    server_.reset();
    EXPECT_TRUE(log_has("Found 1 more copies of Game\n")) << log();
}

TEST_F(CopyPath, TheLogStaysBoundedWhileThousandsOfCopiesAreEnded) {
    // Started one after another, a few at a time so that the run takes seconds, not minutes.
    constexpr int copies = 2000;
    constexpr std::size_t at_once = 16;
    constexpr std::uintmax_t bound = 16 * 1024;
    std::this_thread::sleep_for(300ms);  // the lines of the set-up are written
    const std::uintmax_t before = fs::file_size(installation_.log_path());

    std::deque<std::unique_ptr<child_process>> running;
    int started = 0;
    int not_ended_by_server = 0;
    std::string first_not_ended;
    auto retire_oldest = [&] {
        child_process& oldest = *running.front();
        // Once one was not ended, the others are not waited for.
        platform::eventually([&] { return oldest.ended_by() != 0; },
                             not_ended_by_server == 0 ? 5s : 0s, 1ms);
        if (oldest.ended_by() != SIGTERM && not_ended_by_server++ == 0)
            first_not_ended = "copy " + std::to_string(started - running.size()) + " (pid " +
                              std::to_string(oldest.pid()) + ") was the first not ended by the " +
                              "server: ended by " + std::to_string(oldest.ended_by()) +
                              " (0: still runs, -1: exited)\n";
        running.pop_front();
    };
    const auto deadline = steady_clock::now() + 60s;
    for (; started < copies && not_ended_by_server == 0 && steady_clock::now() < deadline;
         ++started) {
        if (running.size() >= at_once) retire_oldest();
        const std::string path = elsewhere_ + "/c" + std::to_string(started);
        ASSERT_EQ(::link(original_.c_str(), path.c_str()), 0) << std::strerror(errno);
        running.push_back(start(path));
    }
    while (!running.empty()) retire_oldest();
    EXPECT_EQ(started, copies) << "the copies took more than a minute, or one was not ended";
    std::this_thread::sleep_for(300ms);  // the last copies' lines are written
    const std::string grown = installation_.read_log().substr(before);
    EXPECT_EQ(not_ended_by_server, 0)
        << first_not_ended << "the log's last lines:\n"
        << grown.substr(grown.size() - std::min<size_t>(grown.size(), 3000));
    EXPECT_LT(grown.size(), bound)
        << started << " copies added " << grown.size() << " bytes to the log; its first lines:\n"
        << grown.substr(0, 3000);

    const auto next = start(copy_of(original_, elsewhere_ + "/next"));
    const auto lived = time_to_end({next.get()});
    const std::string tail = installation_.read_log().substr(before + grown.size());
    EXPECT_EQ(next->ended_by(), SIGTERM) << "the log since the loop:\n" << tail;
    EXPECT_LT(lived, 1s) << "the log since the loop:\n" << tail;
}

}  // namespace
