// The installation's default login file: two lines, owner-only, never followed through a link,
// never logged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
