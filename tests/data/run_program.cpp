/*
 * Helpers for tests that run an installed program and check what it left behind. run starts a
 * process with one file as both its standard output and its error output, waits for it, and
 * returns its exit code with that file's contents. read_file gives a file's bytes.
 * expect_made_login checks a two-line login file against the output that announced it.
 */
#include "run_program.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/spawn.h"

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string expect_made_login(const std::filesystem::path& file, const std::string& name,
                              const std::string& output) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in place of the file fails the mode check
    // below.
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    // Masking with 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so
    // any of them also fails the check.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
    std::istringstream lines(read_file(file));
    std::string read_name, password, rest;
    std::getline(lines, read_name);
    std::getline(lines, password);
    EXPECT_EQ(read_name, name);
    EXPECT_EQ(password.size(), 24u);
    // A third line must be absent, but a newline ending the password line is allowed.
    EXPECT_FALSE(std::getline(lines, rest));
    EXPECT_NE(output.find("password:   " + password + "\n"), std::string::npos) << output;
    // HasFailure covers every failure in the current test so far, not only the checks above.
    return ::testing::Test::HasFailure() ? "" : password;
}

run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& output_file) {
    platform::spawn_request request;
    request.argv = argv;
    request.env = env;
    request.output = output_file.string();
    request.error_output = output_file.string();
    // Emptied here and then appended to: two descriptors that both truncated would each write
    // from the start and overwrite the other's lines.
    std::ofstream(output_file, std::ios::trunc).close();
    request.truncate_outputs = false;
    const pid_t pid = platform::spawn_process(request);
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(output_file)};
}
