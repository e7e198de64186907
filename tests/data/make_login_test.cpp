// The installation script that makes the default administrator login: an owner-only folder and
// file on any filesystem, hard links or not, and no password left behind when it is interrupted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

class MakeLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pladorn-make-login-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        const char* source = std::getenv("PLADORN_SOURCE_DIR");
        ASSERT_NE(source, nullptr) << "run through CTest";
        script_ = fs::path(source) / "data/pladorn-make-login";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Runs the script on data() with the login name "keeper", under the usual umask 022, in
    // this process's environment with the "NAME=value" entries of `extra` added or replaced.
    run_result make(std::vector<std::string> extra = {}) {
        extra.push_back("LC_ALL=C");
        std::vector<std::string> env;
        for (const std::string& entry : platform::current_environment()) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(extra.begin(), extra.end(),
                             [&](const std::string& e) { return e.rfind(name, 0) == 0; }))
                env.push_back(entry);
        }
        env.insert(env.end(), extra.begin(), extra.end());
        return run({"/bin/sh", "-c", "umask 022 && exec sh \"$0\" \"$@\"", script_.string(),
                    data().string(), "keeper"},
                   env, root_ / "output");
    }

    fs::path data() const { return root_ / "D/Data"; }
    // The names in data(), sorted.
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(data()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_;
    fs::path script_;
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(MakeLogin, MakesAnOwnerOnlyFolderAndFileWithOrWithoutHardLinks) {
    struct Filesystem {
        const char* what;
        std::vector<std::string> env;
        std::string says;  // what the output tells of how the file got there
    };
    const std::string preload = std::string("LD_PRELOAD=") + PLADORN_NO_HARD_LINKS;
    const Filesystem filesystems[] = {
        {"hard links", {}, ""},
        {"no hard links", {preload}, "moving the file into place instead"},
        {"no hard links, no exclusive move",
         {preload, "NO_HARD_LINKS_NO_RENAME=1"},
         "writing " + (data() / "default-login").string() + " directly instead"},
    };
    for (const Filesystem& fs_kind : filesystems) {
        SCOPED_TRACE(fs_kind.what);
        fs::remove_all(root_ / "D");
        const run_result made = make(fs_kind.env);
        ASSERT_EQ(made.code, 0) << made.output;
        EXPECT_NE(made.output.find(fs_kind.says), std::string::npos) << made.output;
        if (!fs_kind.env.empty()) {
            // ln's own reason is shown, not hidden.
            EXPECT_NE(made.output.find("ln: "), std::string::npos) << made.output;
            EXPECT_NE(made.output.find("Operation not permitted"), std::string::npos)
                << made.output;
        }
        EXPECT_EQ(mode_of(data()), 0700u) << "a folder the script made is owner-only";
        EXPECT_EQ(listed(), std::vector<std::string>{"default-login"}) << "no temporary file";
        const fs::path file = data() / "default-login";
        const std::string password = expect_made_login(file, "keeper", made.output);

        const run_result again = make(fs_kind.env);
        EXPECT_EQ(again.code, 0) << again.output;
        EXPECT_NE(again.output.find("Default administrator login kept"), std::string::npos);
        EXPECT_EQ(read_file(file), "keeper\n" + password + "\n");
    }
}

// The file reaches the disk before its name does, and the name after: a crash never leaves the
// name standing for an empty file, whichever way the filesystem lets the file be put in place.
TEST_F(MakeLogin, SyncsTheFileBeforeItsNameAndTheFolderAfter) {
    const std::string preload = std::string("LD_PRELOAD=") + PLADORN_SYNC_FAULTS;
    const std::string both = preload + " " + PLADORN_NO_HARD_LINKS;
    const fs::path trace = root_ / "trace";
    const std::string d = data().string();
    struct Filesystem {
        const char* what;
        std::vector<std::string> env;
        std::string placed;  // the line of the step that puts the file in place
    };
    const Filesystem filesystems[] = {
        {"hard links", {preload}, "link TEMP " + d + "/default-login"},
        {"no hard links", {both}, "rename TEMP " + d + "/default-login"},
        {"no hard links, no exclusive move",
         {both, "NO_HARD_LINKS_NO_RENAME=1"},
         "fsync " + d + "/default-login"},
    };
    for (const Filesystem& f : filesystems) {
        SCOPED_TRACE(f.what);
        fs::remove_all(root_ / "D");
        fs::remove(trace);
        std::vector<std::string> env = f.env;
        env.push_back("SYNC_FAULTS_TRACE=" + trace.string());
        const run_result made = make(env);
        ASSERT_EQ(made.code, 0) << made.output;
        expect_made_login(data() / "default-login", "keeper", made.output);

        // The steps on the data folder, the temporary file's random name as TEMP.
        std::vector<std::string> steps;
        std::istringstream lines(read_file(trace));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(d) == std::string::npos) continue;
            const std::string temp = d + "/.default-login.";
            if (const size_t at = line.find(temp); at != std::string::npos)
                line.replace(at, temp.size() + 6, "TEMP");
            steps.push_back(line);
        }
        const std::vector<std::string> expected = {"fsync TEMP", f.placed, "fsync " + d};
        EXPECT_EQ(steps, expected) << read_file(trace);
    }
}

// A file that could not be synced is never put in place, whose name could then stand for an
// empty file after a crash; a folder that could not be synced keeps the login, which works, and
// the script says that a crash may take it away.
TEST_F(MakeLogin, AFailedSyncIsNeverALoginThatACrashCouldEmpty) {
    const std::string preload = std::string("LD_PRELOAD=") + PLADORN_SYNC_FAULTS;
    const std::string both = preload + " " + PLADORN_NO_HARD_LINKS;
    const std::string file = (data() / "default-login").string();
    struct Case {
        const char* what;
        std::vector<std::string> env;
        int code;
        std::string says;
    };
    const Case cases[] = {
        {"the temporary file",
         {preload, "SYNC_FAULTS_FAIL_FILE=.default-login."},
         1,
         "pladorn-make-login: cannot sync " + data().string() + "/.default-login."},
        {"the file written in place",
         {both, "NO_HARD_LINKS_NO_RENAME=1", "SYNC_FAULTS_FAIL_FILE=default-login"},
         1,
         "pladorn-make-login: cannot sync " + file + "\n"},
        {"the folder",
         {preload, "SYNC_FAULTS_FAIL_FOLDER=default-login"},
         0,
         "pladorn-make-login: warning: the folder " + data().string() +
             " could not be synced; a crash before it reaches the disk may take the login "
             "away\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "D");
        const run_result made = make(c.env);
        EXPECT_EQ(made.code, c.code) << made.output;
        EXPECT_NE(made.output.find(c.says), std::string::npos) << made.output;
        // sync's own reason is shown.
        EXPECT_NE(made.output.find("Input/output error"), std::string::npos) << made.output;
        if (c.code == 0) {
            expect_made_login(file, "keeper", made.output);
        } else {
            EXPECT_EQ(listed(), std::vector<std::string>{}) << made.output;
        }
    }
}

// A signal while the file is put in place (here sent by an `ln` that stands in for the real one)
// ends the script without leaving the temporary file, which holds the password.
TEST_F(MakeLogin, InterruptedLeavesNoPasswordBehind) {
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    for (const char* signal : {"HUP", "INT", "TERM"}) {
        SCOPED_TRACE(signal);
        fs::remove_all(root_ / "D");
        std::ofstream(bin / "ln") << "#!/bin/sh\nkill -" << signal << " $PPID\nexit 1\n";
        fs::permissions(bin / "ln", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        const run_result made =
            make({"PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
        EXPECT_NE(made.code, 0) << made.output;
        EXPECT_EQ(listed(), std::vector<std::string>{}) << made.output;
    }
}

}  // namespace
