// The identity of each program: the size and checksum of the file at its first path, by which
// its copies are known. The server takes it itself, never from a request: when a program is
// added or its first path changes; when the server starts; when the program is seen to run from
// its first path with another file than the one it is known by (an update); and, for a program
// whose file did not exist or could not be read, once the file at its path changes. A file that
// others than the server's own user could have put at the path is taken only on the
// administrator's word (an add, a new path) or to replace checksums of an older method: else the
// person whose games are limited could put a copy of any program there, and the server would
// end that program wherever it runs. Checksums of large files are read on the checksum reader's
// thread; the identity changes, and is logged and saved, once its read is done.

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/file.h"
#include "server/core/log.h"
#include "server/core/zr_core.h"

namespace {

// A checksum as the log shows it: eight upper-case hex digits.
std::string checksum_text(std::uint32_t checksum) {
    char text[9];
    std::snprintf(text, sizeof(text), "%08X", checksum);
    return text;
}

// True when nobody but the server's own user (and root) can change the file at `path`.
bool held_by_the_server(const std::string& path) {
    return platform::only_owner_can_change(path, ::geteuid());
}

}  // namespace

void zr_core::take_identity(std::int32_t id, program& p, bool keep_meanwhile, bool quiet) {
    if (auto pending = identity_reads.find(id); pending != identity_reads.end()) {
        processes.checksums().cancel(pending->second.ticket);
        identity_reads.erase(pending);
    }
    identity_checks.erase(id);
    if (!keep_meanwhile && p.has_identity()) {
        // The file it was known by is not its file any more; until the new one is read, nothing
        // is its copy.
        p.checksum = unknown_checksum;
        p.exact_size = 0;
        samples_.erase(id);
        look_at_every_process = true;
    }
    if (p.paths.empty()) return;
    const std::string& path = p.paths.front();
    platform::UniqueFd fd = platform::open_regular_file(path);
    const std::optional<platform::FileIdentity> opened =
        fd.valid() ? platform::open_file_identity(fd.get()) : std::nullopt;
    if (!opened) {
        // Looked at again once the file at the path changes (see take_identities).
        known_files[id] = platform::regular_file_identity(path).value_or(platform::FileIdentity{});
        if (!quiet)
            g_log.timed_line("Program " + p.name + ": the file at " + path +
                             " cannot be read, so its copies are not recognised until it can");
        return;
    }
    const platform::FileIdentity file = *opened;
    const checksum_reader::ticket ticket = processes.checksums().start(std::move(fd), file.size);
    identity_reads[id] = identity_read{path, ticket, file};
    take_identities();
}

void zr_core::apply_identity(std::int32_t id, program& p, const platform::FileIdentity& file,
                             std::optional<std::uint32_t> checksum,
                             std::optional<std::uint32_t> sample) {
    known_files[id] = file;
    const std::uint32_t size = saturated_size(file.size);
    const std::uint32_t value = checksum.value_or(unknown_checksum);
    p.exact_size = checksum ? file.size : 0;
    if (checksum && sample) samples_[id] = held_sample{file.size, *checksum, *sample};
    if (p.size == size && p.checksum == value) return;
    if (!checksum || !sample) samples_.erase(id);
    p.size = size;
    p.checksum = value;
    look_at_every_process = true;
    if (!checksum) {
        g_log.timed_line("Program " + p.name + ": the file at " + p.paths.front() +
                         " cannot be read, so its copies are not recognised until it can");
        return;
    }
    g_log.timed_line("Program " + p.name + " is known by the file at " + p.paths.front() + ": " +
                     with_thousands_separators(file.size) + " bytes, checksum " +
                     checksum_text(value));
}

void zr_core::take_identities() {
    for (auto it = identity_reads.begin(); it != identity_reads.end();) {
        const std::optional<checksum_reader::result> done =
            processes.checksums().take(it->second.ticket);
        if (!done.has_value()) {
            ++it;
            continue;
        }
        auto found = program_map.find(it->first);
        // A program deleted, or pointed elsewhere (or put back by an undo) meanwhile, is not
        // this file's.
        if (found != program_map.end() && !found->second.paths.empty() &&
            found->second.paths.front() == it->second.path)
            apply_identity(it->first, found->second, it->second.file, done->checksum, done->sample);
        it = identity_reads.erase(it);
    }

    // A program seen at its first path with another file: its content decides, once read.
    for (auto it = identity_checks.begin(); it != identity_checks.end();) {
        process_entry* entry = processes.find(it->second);
        auto found = program_map.find(it->first);
        if (entry == nullptr || found == program_map.end() || !check_program_file(*entry)) {
            it = identity_checks.erase(it);
        } else {
            ++it;
        }
    }

    // Once a second: a program without a known file takes the file at its path once there is
    // one it has not failed to read.
    const boost::posix_time::ptime t = now();
    if (!next_file_look.is_not_a_date_time() && t < next_file_look) return;
    next_file_look = t + boost::posix_time::seconds(1);
    for (auto& [id, p] : program_map) {
        if (p.has_identity() || p.paths.empty() || identity_reads.count(id) != 0) continue;
        const std::optional<platform::FileIdentity> file =
            platform::regular_file_identity(p.paths.front());
        if (!file) continue;
        auto known = known_files.find(id);
        if (known != known_files.end() && known->second == *file) continue;
        take_identity(id, p, false, true);
    }
}

void zr_core::take_identities_at_start() {
    for (auto& [id, p] : program_map) {
        if (p.paths.empty()) continue;
        if (p.identity_stale) {
            // A checksum of an older method tells too little to recognise anything by.
            p.identity_stale = false;
            p.checksum = unknown_checksum;
            take_identity(id, p, false, false);
        } else if (held_by_the_server(p.paths.front())) {
            take_identity(id, p, true, false);
        }
    }
}

bool zr_core::check_program_file(process_entry& entry) {
    if (!entry.path_names_programs() || !entry.file) return false;
    bool undecided = false;
    for (auto& [id, p] : program_map) {
        if (p.paths.empty() || p.paths.front() != entry.first_path) continue;
        // A program without a known file takes the one at its path by the look at its path.
        if (!p.has_identity() || identity_reads.count(id) != 0) continue;
        auto known = known_files.find(id);
        if (known != known_files.end() && known->second == *entry.file) continue;
        // Of the game's size, it may be the game's file under another status (a chmod, a new
        // name); its content decides. Of another size, it is another file, which only a path
        // that nobody else can change makes the game's.
        const bool same_size = p.has_file_size(entry.file->size);
        const bool may_take = held_by_the_server(entry.first_path);
        if (!same_size && !may_take) {
            refuse_file(id, p, entry);
            continue;
        }
        const file_checksum crc = processes.file_crc(entry, *services().processes);
        if (crc.reading()) {
            identity_checks[id] = entry.pid;
            undecided = true;
            continue;
        }
        if (same_size && crc.known() && crc.value == p.checksum) {
            known_files[id] = *entry.file;
        } else if (!may_take) {
            refuse_file(id, p, entry);
        } else {
            apply_identity(id, p, *entry.file,
                           crc.known() ? std::optional<std::uint32_t>(crc.value) : std::nullopt);
        }
    }
    return undecided;
}

void zr_core::refuse_file(std::int32_t id, const program& p, const process_entry& entry) {
    auto [refused, first] = refused_files.try_emplace(id, *entry.file);
    if (!first && refused->second == *entry.file) return;
    refused->second = *entry.file;
    program_line(id, line_kind::file_refused,
                 "Program " + p.name + " runs at " + entry.first_path +
                     " with another file than the one it is known by; as others can change that "
                     "path, its copies are still known by the former one",
                 true);
}
