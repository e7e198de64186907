// A read-only registry kept in a text file in the registry-export format:
//
//     [HKEY_LOCAL_MACHINE\Software\Pladorn]
//     @="/opt/pladorn"
//     "MessageCommand"="/opt/pladorn/bin/pladorn-message"
//     "Retries"=dword:0000000a
//     "Home"=str(2):"%HOME%\\games"
//
// `@` names the key's default value; `"text"` is a string (type 1), `str(2):"text"` an
// expandable string (type 2, never expanded here), `dword:` up to eight hex digits a 32-bit
// number (type 4). Inside quotes `\\` is a backslash and `\"` a quote; no other escape exists.
// Lines starting with `;` are comments; blank lines are ignored; an optional first line
// "Windows Registry Editor Version 5.00" or "REGEDIT4" is accepted. Key and value names compare
// without regard to ASCII letter case. Anything else is an error naming the line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// Value types, numbered as the callers expect them.
enum class RegType : std::uint32_t {
    none = 0,
    sz = 1,         // string, stored with its terminating NUL
    expand_sz = 2,  // string with environment references, returned unexpanded
    dword = 4,      // 32-bit number, stored as 4 little-endian bytes
};

/// Status codes of the Windows-shaped calls, numbered as callers expect them.
enum class RegStatus : long {
    success = 0,
    file_not_found = 2,  // key or value missing, or the registry file does not exist
    access_denied = 5,   // the registry file exists but cannot be read
    invalid_data = 13,   // the registry file is malformed or too large
    more_data = 234,     // the caller's buffer is too small for the value
};

/// The predefined roots a key path starts with.
enum class RegRoot { classes_root, current_user, local_machine, users, current_config };

/// A malformed registry text. what() reads "<source>:<line>: <reason>".
class RegistryError : public std::runtime_error {
  public:
    RegistryError(const std::string& source, int line, const std::string& reason);
    /// The 1-based line of the fault, 0 when the fault is not tied to a line (file unreadable).
    int line() const { return line_; }

  private:
    int line_;
};

/// One stored value: its type and its bytes exactly as a query returns them.
struct RegValue {
    RegType type = RegType::none;
    std::vector<std::uint8_t> data;
};

/// The parsed contents of a registry file. Immutable after construction; share freely.
class Registry {
  public:
    /// The file the system reads: $PLADORN_REGISTRY when set and not empty, else
    /// /etc/pladorn/registry.
    static std::string default_path();

    /// Parses registry text; `source` names it in error messages. Throws RegistryError.
    static Registry parse(std::string_view text, const std::string& source);

    /// Reads and parses a file (at most 1 MiB). Throws RegistryError; a file that cannot be
    /// read gives line 0 and the system's reason.
    static Registry load(const std::string& path);

    /// True when the key exists: named by a section, or a parent of one. `key_path` starts with
    /// the root name, e.g. "HKEY_LOCAL_MACHINE\Software\Pladorn".
    bool has_key(std::string_view key_path) const;

    /// The value `name` of the key ("" for the default value), or nullptr.
    const RegValue* find(std::string_view key_path, std::string_view name) const;

  private:
    // Lower-cased key path -> lower-cased value name ("" for the default) -> value.
    std::map<std::string, std::map<std::string, RegValue>> keys_;
};

/// The full path of `subkey` under `root`, e.g. (local_machine, "Software\Pladorn") ->
/// "HKEY_LOCAL_MACHINE\Software\Pladorn". An empty subkey names the root itself.
std::string reg_key_path(RegRoot root, std::string_view subkey);

/// An open key of the Windows-shaped calls. Keeps the registry it came from alive.
class RegKey {
  public:
    RegKey(std::shared_ptr<const Registry> registry, std::string path);
    const std::string& path() const { return path_; }
    const Registry& registry() const { return *registry_; }

  private:
    std::shared_ptr<const Registry> registry_;
    std::string path_;
};

/// Result of `reg_open_key`: on success `key` is set; otherwise `status` says why and `message`
/// is a text fit for a log or stderr (file name, line number, reason).
struct RegOpenResult {
    RegStatus status = RegStatus::success;
    std::optional<RegKey> key;
    std::string message;
};

/// Result of `reg_query_value`: the status, the value's type and its full byte length (strings
/// include their terminating NUL). `type` and `size` are set for success and more_data.
struct RegQueryResult {
    RegStatus status = RegStatus::success;
    RegType type = RegType::none;
    std::uint32_t size = 0;
};

/// Opens `root\subkey` for reading from the registry file `file` (default_path() when empty).
/// The file is read at each call. A missing key or file gives file_not_found, an unreadable
/// file access_denied, a malformed file invalid_data.
RegOpenResult reg_open_key(RegRoot root, std::string_view subkey, const std::string& file = {});

/// Opens `root\subkey` in an already parsed registry.
RegOpenResult reg_open_key(std::shared_ptr<const Registry> registry, RegRoot root,
                           std::string_view subkey);

/// Copies the value `name` ("" for the default) into `buffer`. A missing value gives
/// file_not_found. A buffer with no storage (data() == nullptr) only asks for type and size and
/// succeeds. A buffer smaller than the value gives more_data and leaves the buffer untouched.
RegQueryResult reg_query_value(const RegKey& key, std::string_view name,
                               std::span<std::uint8_t> buffer);

/// What reading a string value found: its text, or why there is none.
struct RegStringRead {
    enum Outcome {
        found,
        no_key,      // the file or the key is missing, unreadable or malformed; see `message`
        no_value,    // the key has no value of that name
        too_long,    // the value needs more than the bytes allowed
        not_string,  // the value is not of type 1 or 2; see `type`
    };
    Outcome outcome = no_key;
    std::string text;              // found: the text up to its first NUL, unexpanded
    RegType type = RegType::none;  // the value's type, when there is a value
    std::string message;           // no_key: a text fit for a log (file, line, reason)
};

/// Reads the string value `name` ("" for the default) of `root\subkey`; `file` as for
/// reg_open_key. A value of more than `max_bytes` bytes, its terminating NUL counted, is
/// too_long, whatever its type.
RegStringRead reg_read_string_value(RegRoot root, std::string_view subkey, std::string_view name,
                                    const std::string& file = {}, std::size_t max_bytes = SIZE_MAX);

/// Convenience: the text of a string value as reg_read_string_value finds it, or nullopt for
/// any other outcome.
std::optional<std::string> reg_read_string(RegRoot root, std::string_view subkey,
                                           std::string_view name, const std::string& file = {},
                                           std::size_t max_bytes = SIZE_MAX);

}  // namespace platform
