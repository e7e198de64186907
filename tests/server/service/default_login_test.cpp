// The installation's default login file: two lines, owner-only, never followed through a link,
// never logged; made whole or not at all, never over an existing one, also where the filesystem
// has no hard links; a failure to make it says what to do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "protocol_client.h"
#include "server/core/log.h"
#include "server/service/default_login.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;

class DefaultLoginTest : public ::testing::Test {
  protected:
    void SetUp() override { log.capture(); }

    void write(const std::string& text, unsigned mode = 0600) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
    }

    temp_installation installation;
    std::string path = installation.default_login_path();
    server_log log;
};

TEST_F(DefaultLoginTest, ReadsNameAndPasswordLines) {
    struct Case {
        const char* text;
        const char* name;
        const char* password;
    };
    const Case cases[] = {
        {"admin\nsecret\n", "admin", "secret"},
        {"admin\r\nsecret\r\n", "admin", "secret"},
        {"admin\nsecret", "admin", "secret"},
        {"admin\npass word with spaces\nignored third line\n", "admin", "pass word with spaces"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        const std::optional<Default_Login> login = read_default_login(path, log);
        ASSERT_TRUE(login.has_value());
        EXPECT_EQ(login->name, c.name);
        EXPECT_EQ(login->password, c.password);
    }
    EXPECT_EQ(log.captured(), "");
}

TEST_F(DefaultLoginTest, MissingFileMeansNoDefaultAndNoComplaint) {
    EXPECT_EQ(read_default_login(path, log), std::nullopt);
    EXPECT_EQ(log.captured(), "");
}

TEST_F(DefaultLoginTest, MalformedOrOversizedFilesGiveNoLoginAndAReason) {
    for (const std::string& text :
         {std::string(""), std::string("admin\n"), std::string("\nsecret\n"),
          std::string("admin\n\n"), std::string(5000, 'a') + "\nsecret\n"}) {
        SCOPED_TRACE(text.substr(0, 20));
        log.capture();
        write(text);
        EXPECT_EQ(read_default_login(path, log), std::nullopt);
        EXPECT_NE(log.captured().find("Default login not read: " + path), std::string::npos)
            << log.captured();
    }
}

TEST_F(DefaultLoginTest, ReadableByOthersIsWarnedAboutWithoutThePassword) {
    write("admin\nTop-Secret-1\n", 0644);
    const std::optional<Default_Login> login = read_default_login(path, log);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->password, "Top-Secret-1");
    EXPECT_NE(log.captured().find("Warning: " + path), std::string::npos);
    EXPECT_EQ(log.captured().find("Top-Secret-1"), std::string::npos);
}

TEST_F(DefaultLoginTest, LinkOrFolderIsNotRead) {
    const std::string target = installation.dir() + "/elsewhere";
    std::ofstream(target) << "admin\nsecret\n";
    fs::create_symlink(target, path);
    EXPECT_EQ(read_default_login(path, log), std::nullopt);
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(read_default_login(path, log), std::nullopt);
}

TEST_F(DefaultLoginTest, MadeFileIsWholeOwnerOnlyAndReadsBack) {
    // A leftover of a start cut short is no obstacle, and the umask does not change the mode.
    write("");
    fs::rename(path, path + ".new");
    const mode_t old_mask = ::umask(0277);
    const Default_Login_Made made = make_default_login(path, "keeper", log);
    ::umask(old_mask);
    ASSERT_EQ(made, Default_Login_Made::made) << log.captured();
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(temp_installation::list(installation.dir() + "/Data"),
              std::vector<std::string>{"default-login"});
    const std::optional<Default_Login> login = read_default_login(path, log);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->name, "keeper");
    EXPECT_EQ(login->password.size(), 24u);
    EXPECT_EQ(log.captured(), "Default administrator login made at " + path + "\n");

    // Never over an existing file: the one there is kept, and no temporary file stays.
    const std::string before = temp_installation::read_file(path);
    EXPECT_EQ(make_default_login(path, "other", log), Default_Login_Made::kept);
    EXPECT_EQ(temp_installation::read_file(path), before);
    EXPECT_EQ(temp_installation::list(installation.dir() + "/Data"),
              std::vector<std::string>{"default-login"});
}

TEST_F(DefaultLoginTest, EachMadePasswordIsNew) {
    std::vector<std::string> passwords;
    for (int i = 0; i < 3; ++i) {
        fs::remove(path);
        ASSERT_EQ(make_default_login(path, "admin", log), Default_Login_Made::made);
        passwords.push_back(read_default_login(path, log)->password);
    }
    EXPECT_NE(passwords[0], passwords[1]);
    EXPECT_NE(passwords[1], passwords[2]);
    EXPECT_NE(passwords[0], passwords[2]);
}

// A failure names what is in the way and how to clear it, or the installation's script that
// makes the file, and then a restart. "Remove it" is only for a file that exists and cannot be
// used, which is not the case here.
TEST_F(DefaultLoginTest, FailureToMakeLeavesNothingAndSaysWhatToDo) {
    const std::string missing = installation.dir() + "/Missing";
    // A place that no process may write in, not even one running as root.
    const std::string read_only = "/sys/kernel";
    fs::create_directory(path + ".new");
    struct Case {
        std::string folder;
        std::string says;
    };
    const Case cases[] = {
        {missing, "the folder " + missing + " does not exist: make it"},
        {read_only, "the server may not write in " + read_only + ": make it writable"},
        {installation.dir() + "/Data", path + ".new is in the way: remove it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        log.capture();
        const std::string target = c.folder + "/default-login";
        EXPECT_EQ(make_default_login(target, "admin", log), Default_Login_Made::failed);
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        const std::string text = log.captured();
        EXPECT_NE(text.find("Default login not made: " + target), std::string::npos) << text;
        EXPECT_NE(text.find("The first-run set-up needs the default login: " + c.says +
                            ", or run " + fs::path(c.folder).parent_path().string() +
                            "/bin/pladorn-make-login " + c.folder + "; then restart the server\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("remove " + target), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(fs::is_directory(path + ".new")) << "what is in the way is not touched";
}

// Whether the server on `port` takes the login that the file at `path` holds.
::testing::AssertionResult logs_in_with_file(const std::string& path, std::uint16_t port) {
    std::ifstream file(path);
    std::string name, password;
    if (!std::getline(file, name) || !std::getline(file, password))
        return ::testing::AssertionFailure() << path << " holds no login";
    protocol_client client(port);
    if (!client.login(name, password))
        return ::testing::AssertionFailure() << "the login of " << path << " is refused";
    return ::testing::AssertionSuccess();
}

// On a filesystem without hard links (vfat, some network shares) the server makes the default
// login at its first start all the same: by an exclusive rename, or where that is refused too
// by creating the file itself. The login in it works.
TEST(DefaultLoginWithoutHardLinks, IsMadeAndWorks) {
    for (const bool rename_refused : {false, true}) {
        SCOPED_TRACE(rename_refused ? "no exclusive rename either" : "an exclusive rename");
        temp_installation installation;
        std::map<std::string, std::string> env = preloading(PLADORN_NO_HARD_LINKS);
        if (rename_refused) env["NO_HARD_LINKS_NO_RENAME"] = "1";
        server_child server(installation, free_port(), env);
        ASSERT_TRUE(server.wait_ready()) << server.err() << installation.read_log();

        const std::string path = installation.default_login_path();
        EXPECT_NE(installation.read_log().find("Default administrator login made at " + path),
                  std::string::npos)
            << installation.read_log();
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".new")));
        EXPECT_TRUE(logs_in_with_file(path, server.port()));
        EXPECT_EQ(server.stop(), 0);
    }
}

// A folder that cannot be synced after the login was linked into it (a failing disk): the login
// is made and works, and the log warns that a crash may take it away.
TEST(DefaultLoginFolderNotSynced, IsMadeAndWorksAndTheLogWarns) {
    temp_installation installation;
    server_child server(
        installation, free_port(),
        preloading(PLADORN_SYNC_FAULTS, {{"SYNC_FAULTS_FAIL_FOLDER", "default-login"}}));
    ASSERT_TRUE(server.wait_ready()) << server.err() << installation.read_log();

    const std::string path = installation.default_login_path();
    const std::string folder = fs::path(path).parent_path().string();
    const std::string log = installation.read_log();
    EXPECT_NE(log.find("Default administrator login made at " + path + "\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Warning: cannot sync the folder " + folder +
                       ": Input/output error; a crash before it reaches the disk may take the "
                       "default login away, and a new one is then made at the next start\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(logs_in_with_file(path, server.port()));
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
