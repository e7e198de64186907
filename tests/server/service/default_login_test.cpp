// The installation's default login file: two lines, owner-only, never followed through a link,
// never logged; made whole or not at all, and never over an existing one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

TEST_F(DefaultLoginTest, FailureToMakeLeavesNothingAndSaysWhatToDo) {
    const std::string nowhere = installation.dir() + "/Missing/default-login";
    EXPECT_EQ(make_default_login(nowhere, "admin", log), Default_Login_Made::failed);
    EXPECT_FALSE(fs::exists(installation.dir() + "/Missing"));
    EXPECT_NE(log.captured().find("Default login not made: " + nowhere), std::string::npos)
        << log.captured();
    EXPECT_NE(log.captured().find("remove " + nowhere +
                                  " and restart the server so that a new one is made"),
              std::string::npos)
        << log.captured();
}

}  // namespace
