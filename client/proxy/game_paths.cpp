/*
 * Reads two machine directories from the registry and rewrites game paths that start with a
 * placeholder into real paths under them. game_dirs::from_registry reads both directories once,
 * and expand_game_path then uses that pair for each path. same_game_file compares two paths,
 * expanded or not, by the file they name.
 */
#include "client/proxy/game_paths.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/installation.h"

namespace {

// The registry read's buffer: a value must fit with its terminating NUL.
constexpr std::size_t registry_buffer = 1024;

// Matched only as a prefix and only in this exact letter case, so "%systemroot%" passes through
// unchanged.
constexpr std::string_view system_root = "%SystemRoot%";
constexpr std::string_view prog_files = "%ProgFiles%";

std::string replace_prefix(std::string_view path, std::size_t prefix_length,
                           const std::string& dir) {
    std::string rest(path.substr(prefix_length));
    // Example: dir "/win" and path "%SystemRoot%\system32\sol.exe" give rest "\system32\sol.exe",
    // which becomes "/win/system32/sol.exe"; a dir such as "C:\Windows" keeps the backslashes.
    if (!dir.empty() && dir.front() == '/') std::replace(rest.begin(), rest.end(), '\\', '/');
    return dir + rest;
}

}  // namespace

std::string read_registry_string(platform::RegRoot root, std::string_view subkey,
                                 std::string_view name, const std::string& registry_file) {
    return platform::reg_read_string(root, subkey, name, registry_file, registry_buffer)
        .value_or(std::string());
}

std::string program_files_dir(const std::string& registry_file) {
    std::string dir = read_registry_string(platform::RegRoot::local_machine,
                                           "Software\\Microsoft\\Windows\\CurrentVersion",
                                           "ProgramFilesDir", registry_file);
    // An empty value, whether missing, not a string or too long for the buffer, falls back to the
    // usual Windows location.
    return dir.empty() ? std::string("C:\\Program Files") : dir;
}

std::string windows_dir(const std::string& registry_file) {
    return read_registry_string(platform::RegRoot::local_machine, installation_key, "WindowsDir",
                                registry_file);
}

game_dirs game_dirs::from_registry(const std::string& registry_file) {
    return game_dirs{windows_dir(registry_file), program_files_dir(registry_file)};
}

std::optional<std::string> expand_game_path(std::string_view path, const game_dirs& dirs) {
    if (path.starts_with(system_root)) {
        // An empty directory gives nothing, so a bare "\system32\sol.exe" rooted at "/" is never
        // produced.
        if (dirs.windows.empty()) return std::nullopt;
        return replace_prefix(path, system_root.size(), dirs.windows);
    }
    if (path.starts_with(prog_files)) {
        if (dirs.program_files.empty()) return std::nullopt;
        return replace_prefix(path, prog_files.size(), dirs.program_files);
    }
    return std::string(path);
}

bool same_game_file(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    // An empty path is the same file only as another empty path, and is never checked on disk.
    if (a.empty() || b.empty()) return a == b;
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) {
        const bool same = fs::equivalent(a, b, ec);
        // If equivalent reports an error, the lexical comparison below decides instead.
        if (!ec) return same;
    }
    // Normalising only removes "." and ".." as text, so on this path two links to one file compare
    // unequal.
    const fs::path na = fs::absolute(a, ec).lexically_normal();
    const fs::path nb = fs::absolute(b, ec).lexically_normal();
    return na == nb;
}
