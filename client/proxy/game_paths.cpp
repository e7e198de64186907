#include "client/proxy/game_paths.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/installation.h"

namespace {

// The buffer size of the original registry read; the last byte is always a terminator.
constexpr std::size_t registry_buffer = 1024;

constexpr std::string_view system_root = "%SystemRoot%";
constexpr std::string_view prog_files = "%ProgFiles%";

std::string replace_prefix(std::string_view path, std::size_t prefix_length,
                           const std::string& dir) {
    std::string rest(path.substr(prefix_length));
    if (!dir.empty() && dir.front() == '/') std::replace(rest.begin(), rest.end(), '\\', '/');
    return dir + rest;
}

}  // namespace

std::string read_registry_string(platform::RegRoot root, std::string_view subkey,
                                 std::string_view name, const std::string& registry_file) {
    const platform::RegOpenResult opened = platform::reg_open_key(root, subkey, registry_file);
    if (opened.status != platform::RegStatus::success || !opened.key) return {};
    std::array<std::uint8_t, registry_buffer> buffer{};
    const platform::RegQueryResult q =
        platform::reg_query_value(*opened.key, name, std::span<std::uint8_t>(buffer));
    if (q.status != platform::RegStatus::success) return {};
    if (q.type != platform::RegType::sz && q.type != platform::RegType::expand_sz) return {};
    buffer[registry_buffer - 1] = 0;
    const std::size_t size = std::min<std::size_t>(q.size, registry_buffer);
    const auto end = std::find(buffer.begin(), buffer.begin() + size, std::uint8_t{0});
    return std::string(buffer.begin(), end);
}

std::string program_files_dir(const std::string& registry_file) {
    std::string dir = read_registry_string(platform::RegRoot::local_machine,
                                           "Software\\Microsoft\\Windows\\CurrentVersion",
                                           "ProgramFilesDir", registry_file);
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
    if (a.empty() || b.empty()) return a == b;
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) {
        const bool same = fs::equivalent(a, b, ec);
        if (!ec) return same;
    }
    const fs::path na = fs::absolute(a, ec).lexically_normal();
    const fs::path nb = fs::absolute(b, ec).lexically_normal();
    return na == nb;
}
