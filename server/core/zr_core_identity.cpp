// The identity of each program: the size and checksum of the file at its first path, by which
// its copies are known. The server takes it itself, never from a request. On the
// administrator's word (an add, a save) it takes the file at the first path, wherever that lies.
// Without that word it takes a file only where nobody but the server's own user can change the
// path (`held_by_the_server`): at a start, when the program is seen to run from its first path
// with another file than the one it is known by (an update), and, for a program whose file did
// not exist or could not be read, once the file at its path changes. Elsewhere the person whose
// games are limited could put a copy of any program at the path, and the server would end that
// program wherever it runs: there the program keeps the file it is known by, or, without one,
// waits for the administrator, which the log says once. Checksums of an older method are taken
// anew at the first start where only the server's own user can change the path; elsewhere the
// program waits for the administrator too: that method's checksum stops at the first 0x1A byte,
// so whoever can put a file at the path can give it the game's checksum by that method with
// other bytes after it. The administrator's word still takes any file, and at a path others can
// change the log names the file taken (size, checksum, owner) beside the one it replaces, for
// the person at the keyboard may have put another program there. Checksums of large files are
// read on the checksum reader's thread; the identity changes, and is logged and saved, once its
// read is done. The program keeps the digest of its file's sampled blocks with its identity
// (program::blocks). The paths are the administrator's, so each is opened and walked as the
// system sees it (platform::system_files), whatever mount namespace the server itself runs in.

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/file.h"
#include "platform/system_files.h"
#include "server/core/log.h"
#include "server/core/zr_core.h"

namespace {

// A checksum as the log shows it: eight upper-case hex digits.
std::string checksum_text(std::uint32_t checksum) {
    char text[9];
    std::snprintf(text, sizeof(text), "%08X", checksum);
    return text;
}

// True when nobody but the server's own user (and root) can change the file at `path`: the one
// test by which a file is taken without the administrator's word.
bool held_by_the_server(const std::string& path) {
    return platform::system_files().only_owner_can_change(path, ::geteuid());
}

// Logs that the file at the program's first path cannot be read, and what its copies are known
// by meanwhile.
void log_unreadable(const program& p) {
    g_log.timed_line("Program " + p.name + ": the file at " + p.paths.front() +
                     " cannot be read, so its copies are " +
                     (p.has_identity() ? "still known by the file it was known by before"
                                       : "not recognised until it can"));
}

}  // namespace

void zr_core::take_identity(std::int32_t id, program& p, bool keep_meanwhile, bool quiet,
                            std::optional<identity_read::on_word> word) {
    if (auto pending = identity_reads.find(id); pending != identity_reads.end()) {
        processes.checksums().cancel(pending->second.ticket);
        identity_reads.erase(pending);
    }
    identity_checks.erase(id);
    waiting_programs.erase(id);
    if (!keep_meanwhile && p.has_identity()) {
        // The file it was known by is not its file any more; until the new one is read, nothing
        // is its copy.
        p.checksum = unknown_checksum;
        p.exact_size = 0;
        p.blocks.reset();
        look_at_every_process = true;
    }
    if (p.paths.empty()) return;
    const std::string& path = p.paths.front();
    platform::UniqueFd fd = platform::system_files().open_regular_file(path);
    const std::optional<platform::FileIdentity> opened =
        fd.valid() ? platform::open_file_identity(fd.get()) : std::nullopt;
    if (!opened) {
        // Looked at again once the file at the path changes (see take_identities); a program
        // that keeps its identity keeps the file it is known by.
        if (!p.has_identity())
            known_files[id] = platform::system_files().regular_file_identity(path).value_or(
                platform::FileIdentity{});
        if (!quiet) log_unreadable(p);
        return;
    }
    identity_read read{path, 0, *opened, keep_meanwhile, std::nullopt};
    if (word && !held_by_the_server(path)) {
        read.word = std::move(word);
        read.word->owner = platform::file_owner(fd.get());
    }
    read.ticket = processes.checksums().start(std::move(fd), opened->size);
    identity_reads[id] = std::move(read);
    take_identities();
}

void zr_core::apply_identity(std::int32_t id, program& p, const platform::FileIdentity& file,
                             std::optional<std::uint32_t> checksum,
                             std::optional<std::uint32_t> sample, bool logged) {
    known_files[id] = file;
    const std::uint32_t size = saturated_size(file.size);
    const std::uint32_t value = checksum.value_or(unknown_checksum);
    p.exact_size = checksum ? file.size : 0;
    if (checksum && sample) p.blocks = program::sampled_blocks{file.size, *checksum, *sample};
    if (p.size == size && p.checksum == value) return;
    if (!checksum || !sample) p.blocks.reset();
    p.size = size;
    p.checksum = value;
    look_at_every_process = true;
    if (!checksum) {
        log_unreadable(p);
        return;
    }
    if (logged) return;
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
            found->second.paths.front() == it->second.path) {
            const identity_read& read = it->second;
            if (!done->checksum && read.keep && found->second.has_identity()) {
                log_unreadable(found->second);
            } else {
                if (done->checksum && read.word) log_taken_on_word(found->second, read, *done);
                apply_identity(it->first, found->second, read.file, done->checksum, done->sample,
                               done->checksum && read.word);
            }
        }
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
    // one it has not failed to read, where only the server's own user can change that path.
    const boost::posix_time::ptime t = now();
    if (!next_file_look.is_not_a_date_time() && t < next_file_look) return;
    next_file_look = t + boost::posix_time::seconds(1);
    for (auto& [id, p] : program_map) {
        if (p.has_identity() || p.paths.empty() || identity_reads.count(id) != 0) continue;
        const std::optional<platform::FileIdentity> file =
            platform::system_files().regular_file_identity(p.paths.front());
        if (!file) continue;
        auto known = known_files.find(id);
        if (known != known_files.end() && known->second == *file) continue;
        if (held_by_the_server(p.paths.front())) {
            take_identity(id, p, false, true);
        } else {
            wait_for_administrator(id, p);
        }
    }
}

void zr_core::take_identities_at_start() {
    for (auto& [id, p] : program_map) {
        if (p.paths.empty()) continue;
        const bool held = held_by_the_server(p.paths.front());
        if (p.identity_stale) {
            p.identity_stale = false;
            // A checksum of an older method tells too little to recognise anything by.
            p.checksum = unknown_checksum;
            if (held) {
                take_identity(id, p, false, false);
            } else {
                wait_for_administrator(id, p, true);
            }
        } else if (held) {
            take_identity(id, p, true, false);
        }
    }
}

void zr_core::wait_for_administrator(std::int32_t id, const program& p, bool older) {
    if (!waiting_programs.insert(id).second) return;
    g_log.timed_line("Program " + p.name + ": " +
                     (older ? "its checksum was taken by an older method, and " : "") +
                     "the file at " + p.paths.front() +
                     " is not taken as its file, as others can change that path; its copies are "
                     "not recognised until the administrator makes sure that the file at that "
                     "path is the game and saves the program again");
}

void zr_core::log_taken_on_word(const program& p, const identity_read& read,
                                const checksum_reader::result& done) {
    std::string owner = "of an unknown owner";
    if (read.word->owner) {
        const uid_t uid = *read.word->owner;
        owner = "owned by " + platform::user_name(uid).value_or("user " + std::to_string(uid)) +
                " (uid " + std::to_string(uid) + ")";
    }
    std::string replaced = "it had no file before";
    if (read.word->replaced)
        replaced = "it replaces the file of " +
                   with_thousands_separators(read.word->replaced->first) + " bytes, checksum " +
                   checksum_text(read.word->replaced->second);
    g_log.timed_line("Program " + p.name + " is known by the file at " + read.path +
                     " on the administrator's word, though others can change that path: " +
                     with_thousands_separators(read.file.size) + " bytes, checksum " +
                     checksum_text(*done.checksum) + ", " + owner + "; " + replaced);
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
        // Where only its content may make it the game's, a file that differs from the game's
        // at its sampled blocks is refused without a read of every byte.
        const program::sampled_blocks* held =
            may_take ? nullptr : held_blocks_of(id, entry.file->size, p.checksum);
        const file_checksum crc = checksum_against(entry.pid, *entry.file, held);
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
                           crc.known() ? std::optional<std::uint32_t>(crc.value) : std::nullopt,
                           processes.known_sample(*entry.file));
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
