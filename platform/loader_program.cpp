#include "platform/loader_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/file.h"

namespace platform {
namespace {

// The fields of one line of /proc/<pid>/maps that tell an executable mapping of a file:
// "start-end perms offset major:minor inode path".
struct MapsLine {
    Mapping range;
    bool executable = false;
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t inode = 0;
    std::string_view path;  // as the maps name it, " (deleted)" taken off; valid while read

    // The device as the mappings list it: the file system's own.
    std::uint64_t device() const {
        return static_cast<std::uint64_t>(
            ::makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor)));
    }
    bool same_file(const MapsLine& other) const {
        return inode == other.inode && major == other.major && minor == other.minor;
    }
};

// Reads a number in `base` from the front of `text`; false when there is none.
bool take_number(std::string_view& text, int base, std::uint64_t& value) {
    value = 0;
    std::size_t i = 0;
    for (; i < text.size() && i < 20; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            break;
        }
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    text.remove_prefix(i);
    return i > 0;
}

bool take_char(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

std::optional<MapsLine> parse_line(std::string_view text) {
    MapsLine line;
    std::uint64_t offset;
    if (!take_number(text, 16, line.range.start) || !take_char(text, '-') ||
        !take_number(text, 16, line.range.end) || !take_char(text, ' ') || text.size() < 5)
        return std::nullopt;
    line.executable = text[2] == 'x';
    text.remove_prefix(4);
    if (!take_char(text, ' ') || !take_number(text, 16, offset) || !take_char(text, ' ') ||
        !take_number(text, 16, line.major) || !take_char(text, ':') ||
        !take_number(text, 16, line.minor) || !take_char(text, ' ') ||
        !take_number(text, 10, line.inode))
        return std::nullopt;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.ends_with(" (deleted)")) text.remove_suffix(10);
    line.path = text;
    return line;
}

// Calls `visit` with each line of the maps file open at `fd`. A line longer than the buffer (a
// very long path) is read by its start, which holds every field used here.
template <class Visit>
void for_each_line(int fd, Visit&& visit) {
    char buffer[16384];
    std::size_t kept = 0;
    bool skipping = false;  // the rest of a line whose start was already visited
    while (true) {
        const ssize_t n = read_some(fd, buffer + kept, sizeof(buffer) - kept);
        if (n <= 0) break;
        const std::size_t filled = kept + static_cast<std::size_t>(n);
        std::size_t begin = 0;
        while (const void* found = std::memchr(buffer + begin, '\n', filled - begin)) {
            const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer);
            if (!skipping) visit(std::string_view(buffer + begin, end - begin));
            skipping = false;
            begin = end + 1;
        }
        kept = filled - begin;
        if (kept == sizeof(buffer)) {
            if (!skipping) visit(std::string_view(buffer, kept));
            skipping = true;
            kept = 0;
        } else {
            std::memmove(buffer, buffer + begin, kept);
        }
    }
}

UniqueFd open_maps(int proc_fd, TaskDir& dir) {
    int fd;
    do {
        fd = ::openat(proc_fd, dir.at("maps"), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

std::optional<FileIdentity> mapped_file(int proc_fd, TaskDir& dir, const Mapping& mapping) {
    struct stat st;
    if (::fstatat(proc_fd, dir.at(mapping.name().text), &st, 0) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return identity_of(st);
}

}  // namespace

Mapping::Name Mapping::name() const {
    Name name;
    std::snprintf(name.text, sizeof(name.text), "map_files/%llx-%llx",
                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    return name;
}

std::optional<LoaderMappings> loader_program(int proc_fd, TaskDir dir, const FileIdentity& loader,
                                             ElfKinds& kinds, const WatchedFiles& watched) {
    const UniqueFd maps = open_maps(proc_fd, dir);
    if (!maps.valid()) return std::nullopt;

    // The loader's own executable mappings, and the executable mappings of other files: the
    // lowest, the nearest below the loader's and the nearest above, and the first of each file.
    // The file is in address order.
    std::optional<Mapping> own;
    std::optional<MapsLine> lowest, below, above;
    // One more file than is reported, as the program's own is left out below; and beyond
    // them, the files that are watched for, by their path or their size.
    std::vector<MapsLine> files;
    std::vector<MapsLine> watched_beyond;
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> seen;
    const bool sizes_watched = !watched.sizes.empty() || watched.sizes_from != UINT64_MAX;
    auto is_watched = [&](const MapsLine& line) {
        if (!line.path.empty() && watched.paths.count(std::string(line.path)) != 0) return true;
        if (!sizes_watched) return false;
        const std::optional<FileIdentity> file = mapped_file(proc_fd, dir, line.range);
        return file && watched.watches_size(file->size);
    };
    for_each_line(maps.get(), [&](std::string_view text) {
        const std::optional<MapsLine> line = parse_line(text);
        if (!line || !line->executable || line->inode == 0) return;  // anonymous, [vdso]
        bool is_loader = false;
        if (line->inode == loader.inode) {
            // The device in this file is the file system's own, which a subvolume's stat does
            // not give: where they differ, the mapped file itself tells.
            if (line->device() == loader.device) {
                is_loader = true;
            } else {
                const std::optional<FileIdentity> file = mapped_file(proc_fd, dir, line->range);
                is_loader = file && file->device == loader.device && file->inode == loader.inode;
            }
        }
        if (is_loader) {
            if (!own) own = line->range;
            own->end = line->range.end;
            return;
        }
        if (seen.emplace(line->major, line->minor, line->inode).second) {
            if (files.size() <= kMostOtherMappedFiles) {
                files.push_back(*line);
                files.back().path = {};
            } else if (is_watched(*line)) {
                watched_beyond.push_back(*line);
                watched_beyond.back().path = {};
            }
        }
        if (!lowest) lowest = line;
        if (!own) {
            below = line;
        } else if (!above) {
            above = line;
        }
    });
    if (!lowest) return std::nullopt;

    bool settled = true;
    const MapsLine& program = [&]() -> const MapsLine& {
        if (const std::optional<FileIdentity> file = mapped_file(proc_fd, dir, lowest->range)) {
            // O_PATH: the file is read on a thread of its file system's, never here.
            int opened;
            do {
                opened = ::openat(proc_fd, dir.at(lowest->range.name().text), O_PATH | O_CLOEXEC);
            } while (opened < 0 && errno == EINTR);
            const UniqueFd fd(opened);
            const std::optional<ElfKind> kind = kinds.kind(*file, fd.get());
            if (kind == ElfKind::executable) return *lowest;
            settled = kind.has_value();
        }
        if (!own) return *lowest;
        if (!below) return *above;
        if (!above) return *below;
        return own->start - below->range.end <= above->range.start - own->end ? *below : *above;
    }();
    LoaderMappings found{program.range, {}, settled};
    for (const MapsLine& line : files) {
        if (line.same_file(program)) continue;
        // The one file beyond the bound, where the program is not among them, counts only where
        // it is watched for (its path was not kept: its size tells).
        if (found.others.size() < kMostOtherMappedFiles || is_watched(line))
            found.others.push_back(line.range);
    }
    for (const MapsLine& line : watched_beyond)
        if (!line.same_file(program)) found.others.push_back(line.range);
    return found;
}

std::optional<Mapping> executable_mapping_of(int proc_fd, TaskDir dir, const FileIdentity& file) {
    const UniqueFd maps = open_maps(proc_fd, dir);
    if (!maps.valid()) return std::nullopt;
    std::optional<Mapping> found;
    for_each_line(maps.get(), [&](std::string_view text) {
        if (found) return;
        const std::optional<MapsLine> line = parse_line(text);
        // The inode first, which the maps give for free: a stat only for the file's own.
        if (!line || !line->executable || line->inode != file.inode) return;
        const std::optional<FileIdentity> mapped = mapped_file(proc_fd, dir, line->range);
        if (mapped && still_runs(*mapped, file)) found = line->range;
    });
    return found;
}

}  // namespace platform
