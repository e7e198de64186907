#include "run_program.h"

#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/spawn.h"

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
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
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(output_file)};
}
