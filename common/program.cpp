#include "common/program.h"

#include <cstdint>
#include <utility>

#include "common/encoding.h"

namespace {
// Smallest encodings of each record, for the bounded map readers (key not included).
constexpr uint32_t min_program_bytes = 24;
constexpr uint32_t min_group_bytes = 16;
constexpr uint32_t min_user_bytes = 8;
constexpr uint32_t key_bytes = 4;
}  // namespace

void program::add_path(const std::string& path) {
    for (const std::string& p : paths)
        if (p == path) return;
    paths.push_back(path);
}

bool operator==(const program& a, const program& b) {
    return a.name == b.name && a.paths == b.paths && a.size == b.size && a.checksum == b.checksum &&
           a.rule_id == b.rule_id;
}

void write_program(mstream& s, const program& value) {
    write_int32(s, program_version);
    write_string(s, value.name);
    write_string_vector(s, value.paths);
    write_uint32(s, value.size);
    write_uint32(s, value.checksum);
    write_int32(s, value.rule_id);
}

program read_program(mstream& s) {
    program p;
    const int32_t version = read_int32(s);
    p.name = read_string(s);
    p.paths = read_string_vector(s);
    p.size = read_uint32(s);
    p.checksum = read_uint32(s);
    p.rule_id = read_int32(s);
    // Older records carry a size and checksum of an older method. Recomputing them reads the
    // file, which must never happen for a record that arrives over a connection, so the record
    // is only marked here and the server refreshes it after loading its database.
    p.identity_stale = version == 0 || version == 1;
    return p;
}

void write_program_group(mstream& s, const program_group& value) {
    write_int32(s, group_version);
    write_string(s, value.name);
    write_id_set(s, value.groups);
    write_id_set(s, value.programs);
}

program_group read_program_group(mstream& s) {
    program_group g;
    read_int32(s);  // the version; there has only been one layout
    g.name = read_string(s);
    g.groups = read_id_set(s);
    g.programs = read_id_set(s);
    return g;
}

void read_program_group_into(mstream& s, program_group& target) {
    const int32_t spare = target.spare;
    target = read_program_group(s);
    target.spare = spare;
}

void write_locker_group(mstream& s, const locker_group& value) {
    write_int32(s, group_version);
    write_string(s, value.name);
    write_id_set(s, value.rules);
    write_id_set(s, value.groups);
}

locker_group read_locker_group(mstream& s) {
    locker_group g;
    read_int32(s);  // the version; there has only been one layout
    g.name = read_string(s);
    g.rules = read_id_set(s);
    g.groups = read_id_set(s);
    return g;
}

void write_user_entry(mstream& s, const user_entry& value) {
    write_string(s, value.name());
    write_int32(s, value.value());
}

user_entry read_user_entry(mstream& s) {
    std::string name = read_string(s);
    const int32_t value = read_int32(s);
    return user_entry(std::move(name), value);
}

void write_program_map(mstream& s, const program_map& values) {
    write_map(s, values, write_int32, write_program);
}
program_map read_program_map(mstream& s) {
    program_map result;
    read_map(s, result, read_int32, read_program, key_bytes + min_program_bytes);
    return result;
}

void write_program_group_map(mstream& s, const program_group_map& values) {
    write_map(s, values, write_int32, write_program_group);
}
program_group_map read_program_group_map(mstream& s) {
    program_group_map result;
    read_map(s, result, read_int32, read_program_group, key_bytes + min_group_bytes);
    return result;
}

void write_locker_group_map(mstream& s, const locker_group_map& values) {
    write_map(s, values, write_int32, write_locker_group);
}
locker_group_map read_locker_group_map(mstream& s) {
    locker_group_map result;
    read_map(s, result, read_int32, read_locker_group, key_bytes + min_group_bytes);
    return result;
}

void write_user_map(mstream& s, const user_map& values) {
    write_map(s, values, write_int32, write_user_entry);
}
user_map read_user_map(mstream& s) {
    user_map result;
    read_map(s, result, read_int32, read_user_entry, key_bytes + min_user_bytes);
    return result;
}
