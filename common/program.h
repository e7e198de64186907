// The plain value records the core keeps in its maps by id: a controlled program, a group of
// programs, a group of rules ("lockers") and a user. Ids are the map keys, not record fields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/mstream.h"

/// Format version written for a program; versions 0 and 1 have the same layout but their size
/// and checksum were computed by an older method and must be refreshed.
inline constexpr int32_t program_version = 2;
/// Format version written for both kinds of group.
inline constexpr int32_t group_version = 1;

/// A file's size as a program record holds it: in 32 bits, saturated.
inline uint32_t saturated_size(uint64_t bytes) {
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

/// A controlled program: its display name, its executable paths (the first is the one it was
/// added with, later ones are copies the process scan found), the size and checksum of the file
/// at the first path, and the id of the rule that governs it.
struct program {
    std::string name;
    std::vector<std::string> paths;
    uint32_t size = 0;
    /// file_crc32 of the first path; unknown_checksum (0) means the identity is unknown.
    uint32_t checksum = unknown_checksum;
    int32_t rule_id = 0;
    /// Memory only: set for records whose size and checksum were taken by an older method
    /// (read_program: versions 0 and 1; the server: a database block of an older method), which
    /// the server takes anew from the file once it runs. Decoding never touches a file.
    bool identity_stale = false;
    /// Memory only, kept by the server beside the record: the paths beyond the first that the
    /// administrator gave (add or set prog). Every other path beyond the first was added where a
    /// copy ran: it names the program only through the file that runs there (same size and
    /// checksum), never by itself, so that nobody can make a program the game's by running a
    /// copy at its path.
    std::set<std::string> given_paths;
    /// Memory only: the exact size of the file whose identity the server took in this run (size
    /// holds it saturated to 32 bits), or 0 where it was not taken in this run.
    uint64_t exact_size = 0;
    /// Memory only, kept by the server beside the record (and with its database, never in a
    /// record that leaves it): the digest of the sampled blocks of the file whose identity the
    /// server took from the file itself, with that file's exact size and checksum. Used only
    /// while they are the program's.
    struct sampled_blocks {
        uint64_t size = 0;
        uint32_t checksum = 0;
        uint32_t digest = 0;
        bool operator==(const sampled_blocks&) const = default;
    };
    std::optional<sampled_blocks> blocks;

    /// True when the checksum is known, so that copies may be recognised by size and checksum.
    bool has_identity() const { return checksum != unknown_checksum; }

    /// True when a file of `bytes` bytes has the program's size: exactly where the server took
    /// the size itself in this run (exact_size), else as the record holds it, saturated to 32
    /// bits.
    bool has_file_size(uint64_t bytes) const {
        if (exact_size != 0) return bytes == exact_size;
        return saturated_size(bytes) == size;
    }

    /// Appends the path unless an identical one (same bytes, letter case counting) is listed.
    void add_path(const std::string& path);

    /// True when `path` names the program whatever file runs there: its first path, or one the
    /// administrator gave.
    bool names(const std::string& path) const {
        return (!paths.empty() && paths.front() == path) || given_paths.count(path) != 0;
    }

    /// Compares the fields of the record (the memory-only fields are ignored).
    friend bool operator==(const program& a, const program& b);
};

/// A group of programs. Group 0 is the root.
struct program_group {
    std::string name;
    std::set<int32_t> groups;    // member program groups
    std::set<int32_t> programs;  // programs in this group
    int32_t spare = 0;           // copied with the group, never encoded

    bool operator==(const program_group&) const = default;
};

/// A group of rules. Group 0 is the root. Note the field order: rules first, then groups.
struct locker_group {
    std::string name;
    std::set<int32_t> rules;   // rules in this group
    std::set<int32_t> groups;  // member locker groups

    bool operator==(const locker_group&) const = default;
};

/// A user known to the server; its id (0: all users) is the key of the users map.
class user_entry {
  public:
    /// Empty name, value 0.
    user_entry() = default;
    explicit user_entry(std::string name, int32_t value = 0)
        : m_name(std::move(name)), m_value(value) {}

    /// The name, compared with the login name when the current user is chosen.
    const std::string& name() const { return m_name; }
    /// A value carried and stored with the user; nothing gives it a meaning.
    int32_t value() const { return m_value; }
    void set_name(std::string name) { m_name = std::move(name); }

    bool operator==(const user_entry&) const = default;

  private:
    std::string m_name;
    int32_t m_value = 0;
};

using program_map = std::map<int32_t, program>;
using program_group_map = std::map<int32_t, program_group>;
using locker_group_map = std::map<int32_t, locker_group>;
using user_map = std::map<int32_t, user_entry>;

/// Version 2, name, paths, size, checksum, rule id.
void write_program(mstream& s, const program& value);
/// Reads any version; versions 0 and 1 come back with identity_stale set. Touches no file.
program read_program(mstream& s);

/// Version 1, name, member groups, programs.
void write_program_group(mstream& s, const program_group& value);
/// Reads a program group; the version is not checked and spare stays 0.
program_group read_program_group(mstream& s);
/// Reads a program group into an existing one: spare is not part of the encoding, so target
/// keeps its own.
void read_program_group_into(mstream& s, program_group& target);

/// Version 1, name, rules, member groups.
void write_locker_group(mstream& s, const locker_group& value);
locker_group read_locker_group(mstream& s);

/// Name and value, no version.
void write_user_entry(mstream& s, const user_entry& value);
user_entry read_user_entry(mstream& s);

/// The maps by id: count, then id and record per entry in ascending id order. Readers are
/// bounded; a repeated id keeps its first record.
void write_program_map(mstream& s, const program_map& values);
program_map read_program_map(mstream& s);
void write_program_group_map(mstream& s, const program_group_map& values);
program_group_map read_program_group_map(mstream& s);
void write_locker_group_map(mstream& s, const locker_group_map& values);
locker_group_map read_locker_group_map(mstream& s);
void write_user_map(mstream& s, const user_map& values);
user_map read_user_map(mstream& s);
