// The installation: an install onto the machine makes the default administrator login and
// prints it; an install staged into a DESTDIR, as a package is built, ships none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// The environment of this process without DESTDIR, and with it when one is given.
std::vector<std::string> environment(const std::string& destdir = {}) {
    std::vector<std::string> env;
    for (const std::string& entry : platform::current_environment())
        if (entry.rfind("DESTDIR=", 0) != 0) env.push_back(entry);
    if (!destdir.empty()) env.push_back("DESTDIR=" + destdir);
    return env;
}

// A scratch build of this source, configured with every machine-wide path (registry file,
// systemd unit, autostart entry) inside a temporary folder and a login name of its own, that
// holds the server program built here. Made once for the tests of the suite.
class Install : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "pladorn-install-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        const char* source = std::getenv("PLADORN_SOURCE_DIR");
        const char* bin = std::getenv("PLADORN_TEST_BIN");
        ASSERT_TRUE(source != nullptr && bin != nullptr) << "run through CTest";
        const fs::path build = scratch();
        const run_result configured =
            run({PLADORN_CMAKE_COMMAND, "-S", source, "-B", build.string(), "-G",
                 PLADORN_CMAKE_GENERATOR, "-DPLADORN_BUILD_CLIENT=OFF", "-DPLADORN_BUILD_BENCH=OFF",
                 "-DPLADORN_DEFAULT_ADMIN_LOGIN=keeper",
                 "-DPLADORN_SYSCONF_DIR=" + (root_ / "etc").string(),
                 "-DPLADORN_SYSTEMD_UNIT_DIR=" + (root_ / "units").string(),
                 "-DPLADORN_AUTOSTART_DIR=" + (root_ / "autostart").string()},
                environment(), root_ / "configure.out");
        ASSERT_EQ(configured.code, 0) << configured.output;
        const run_result built =
            run({PLADORN_CMAKE_COMMAND, "--build", build.string(), "--target", "help_book"},
                environment(), root_ / "build.out");
        ASSERT_EQ(built.code, 0) << built.output;
        fs::create_directories(build / "bin");
        for (const char* program : {"pdserver-kestrin", "pladorn-sound"})
            fs::copy_file(fs::path(bin) / program, build / "bin" / program,
                          fs::copy_options::overwrite_existing);
    }
    static void TearDownTestSuite() {
        if (root_.empty()) return;
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    void SetUp() override {
        if (root_.empty() || !fs::exists(scratch() / "bin" / "pdserver-kestrin"))
            GTEST_SKIP() << "no scratch build";
    }

    static fs::path scratch() { return root_ / "build"; }
    // `cmake --install` of the scratch build with the prefix, into the DESTDIR when one is given.
    static run_result install(const fs::path& prefix, const std::string& destdir = {}) {
        return run(
            {PLADORN_CMAKE_COMMAND, "--install", scratch().string(), "--prefix", prefix.string()},
            environment(destdir), root_ / "install.out");
    }

    // The temporary folder of the suite; empty until it is made.
    static inline fs::path root_;
};

TEST_F(Install, StagedIntoADestdirShipsNoDefaultLogin) {
    const fs::path stage = root_ / "stage";
    const run_result installed = install("/opt/pladorn", stage.string());
    ASSERT_EQ(installed.code, 0) << installed.output;
    const fs::path dir = stage / "opt/pladorn";
    EXPECT_TRUE(fs::exists(dir / "bin/pdserver-kestrin")) << installed.output;
    EXPECT_TRUE(fs::exists(dir / "bin/pladorn-sound")) << installed.output;
    EXPECT_TRUE(fs::is_directory(dir / "Data"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "Data/default-login")));
    EXPECT_TRUE(fs::is_empty(dir / "Data")) << "no password in the package";
    EXPECT_NE(installed.output.find("the server makes it at its first start"), std::string::npos)
        << installed.output;
    EXPECT_EQ(installed.output.find("password:"), std::string::npos) << installed.output;
}

TEST_F(Install, OntoTheMachineMakesAndPrintsTheDefaultLogin) {
    const fs::path dir = root_ / "opt/pladorn";
    const run_result installed = install(dir);
    ASSERT_EQ(installed.code, 0) << installed.output;
    const fs::path file = dir / "Data/default-login";
    // The build's login name and a password of 24 characters, as the server makes it; printed.
    const std::string password = expect_made_login(file, "keeper", installed.output);
    // The registry names the installation and its sound helper beside the message helper.
    const std::string registry = read_file(root_ / "etc/registry");
    EXPECT_NE(registry.find("@=\"" + dir.string() + "\""), std::string::npos) << registry;
    EXPECT_NE(registry.find("\"SoundCommand\"=\"" + (dir / "bin/pladorn-sound").string() + "\""),
              std::string::npos)
        << registry;

    // A second install keeps it.
    const run_result again = install(dir);
    ASSERT_EQ(again.code, 0) << again.output;
    EXPECT_EQ(read_file(file), "keeper\n" + password + "\n");
    EXPECT_NE(again.output.find("Default administrator login kept"), std::string::npos);
}

}  // namespace
