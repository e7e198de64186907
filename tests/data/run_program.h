// Running a program of the installation from a test and collecting what it printed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The bytes of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// Checks that `file` holds a default login as the install script makes it: the login name
// `name`, then a password of 24 characters, owner-only, and that `output` printed the password.
// Returns the password ("" when the file is not such a login; the check has then failed).
std::string expect_made_login(const std::filesystem::path& file, const std::string& name,
                              const std::string& output);

// How a program ended: its exit code (-1 when a signal ended it) and its output, standard
// output and error together.
struct run_result {
    int code = -1;
    std::string output;
};

// Runs `argv` (no shell) with exactly the environment `env` and waits for it; the output goes
// through `output_file`.
run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& output_file);
