#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

// The machine directories under which the well-known Windows games live, and how a game's
// path names a file under them.

/// A string value of the registry file `registry_file` (the system's file when empty), read as
/// through a 1024-byte buffer: the empty text when the key or value is missing, the value is
/// not a string (type 1 or 2, returned unexpanded) or it needs 1024 bytes or more.
std::string read_registry_string(platform::RegRoot root, std::string_view subkey,
                                 std::string_view name, const std::string& registry_file = {});

/// "ProgramFilesDir" under HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion, or
/// "C:\Program Files" when that is empty.
std::string program_files_dir(const std::string& registry_file = {});

/// "WindowsDir" under HKEY_LOCAL_MACHINE\Software\Pladorn, or the empty text when not set.
std::string windows_dir(const std::string& registry_file = {});

/// The two directories that the placeholders of a game's path stand for.
struct game_dirs {
    std::string windows;        // replaces a leading "%SystemRoot%"
    std::string program_files;  // replaces a leading "%ProgFiles%"

    /// Both read from the registry file (the system's file when empty).
    static game_dirs from_registry(const std::string& registry_file = {});
};

/// The path with a leading "%SystemRoot%" or "%ProgFiles%" (exactly so, letter case counting)
/// replaced by its directory as it stands. When that directory is a Linux path (begins with
/// "/"), the backslashes of the rest become "/" so that "\system32\sol.exe" names a file under
/// it. Any other path is returned unchanged. Nothing when the placeholder's directory is empty.
std::optional<std::string> expand_game_path(std::string_view path, const game_dirs& dirs);

/// True when the two paths name the same file: the same file on disk when both exist (so ".."
/// and links count), else the same normalised absolute path.
bool same_game_file(const std::string& a, const std::string& b);
