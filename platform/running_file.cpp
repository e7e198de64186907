#include "platform/running_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/loader_program.h"
#include "platform/proc_task.h"
#include "platform/system_files.h"

namespace platform {
namespace {

// The process's own name (its comm, as ps shows it), relative to the open /proc directory;
// empty when it cannot be read.
std::string read_name(int proc_fd, pid_t pid) {
    TaskDir dir(pid);
    int fd;
    do {
        fd = ::openat(proc_fd, dir.at("comm"), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const UniqueFd comm(fd);
    char buffer[64];
    const ssize_t n = comm.valid() ? read_some(comm.get(), buffer, sizeof(buffer)) : -1;
    if (n <= 0) return std::string();
    std::string_view name(buffer, static_cast<std::size_t>(n));
    if (name.ends_with('\n')) name.remove_suffix(1);
    return std::string(name);
}

// The mount namespace `link` (relative to `dir_fd`) names: its device and inode.
std::optional<std::pair<dev_t, ino_t>> namespace_at(int dir_fd, const char* link) {
    struct stat st;
    if (::fstatat(dir_fd, link, &st, 0) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

UniqueFd open_at(int dir_fd, const char* path, int flags) {
    int fd;
    do {
        fd = ::openat(dir_fd, path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

// A file open at `fd` with its identity; nullopt (errno set) when it is not a regular file.
struct OpenFile {
    UniqueFd fd;
    FileIdentity file;
};
std::optional<OpenFile> regular(UniqueFd fd) {
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    const FileIdentity file = identity_of(st);
    return OpenFile{std::move(fd), file};
}

// Opens the exe link of `pid` (a live thread's where its first thread ended, tried through
// `threads`) with `flags`, relative to the open /proc directory, and sets `dir` to the directory
// it was found in. Sets errno and returns nullopt when it cannot be opened or is not a regular
// file.
std::optional<OpenFile> open_exe(int proc_fd, pid_t pid, LiveThreads& threads, int flags,
                                 TaskDir& dir) {
    UniqueFd opened;
    through_live_task(
        proc_fd, pid, threads,
        [&](TaskDir& at) {
            opened = open_at(proc_fd, at.at("exe"), flags);
            return opened.valid();
        },
        &dir);
    return regular(std::move(opened));
}

// The path that the kernel names the file open at `fd` by (" (deleted)" taken off); nullopt with
// errno set where it cannot be read (ENAMETOOLONG: longer than the kernel can name).
std::optional<std::string> path_of(int fd) {
    char self[48];
    std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    return read_link(AT_FDCWD, self);
}

// The mapping `mapping` of the process at `dir`, opened with `flags` (only root may).
std::optional<OpenFile> open_mapping(int proc_fd, TaskDir& dir, const Mapping& mapping, int flags) {
    return regular(open_at(proc_fd, dir.at(mapping.name().text), flags));
}

// The file of the process at `dir` that is `file` (`still_runs`), opened with `flags` through its
// first executable mapping; nullopt where the process maps no such file.
std::optional<OpenFile> open_mapped(int proc_fd, TaskDir& dir, const FileIdentity& file,
                                    int flags) {
    const std::optional<Mapping> mapping = executable_mapping_of(proc_fd, dir, file);
    if (!mapping) return std::nullopt;
    std::optional<OpenFile> opened = open_mapping(proc_fd, dir, *mapping, flags);
    // Mapped anew in between: it is another file now.
    if (!opened || !still_runs(opened->file, file)) return std::nullopt;
    return opened;
}

// The files other than `program` and the loader `loader` that the process at `dir` maps with
// `mappings` (from loader_program), each once, with its path where it fits in
// kMostOtherPathBytes; a file whose mapping is gone by now is left out.
std::vector<MappedFile> other_files(int proc_fd, TaskDir& dir, const std::vector<Mapping>& mappings,
                                    const FileIdentity& loader, const FileIdentity& program,
                                    const WatchedFiles& watched) {
    std::vector<MappedFile> files;
    std::size_t path_bytes = 0;
    for (const Mapping& mapping : mappings) {
        const std::optional<OpenFile> opened = open_mapping(proc_fd, dir, mapping, O_PATH);
        if (!opened || opened->file == loader || opened->file == program) continue;
        if (std::any_of(files.begin(), files.end(),
                        [&](const MappedFile& seen) { return seen.file == opened->file; }))
            continue;
        std::optional<std::string> path = path_of(opened->fd.get());
        // A path longer than the kernel can name, or beyond what is kept, names no program: the
        // file alone is known.
        if (!path && errno != ENAMETOOLONG) continue;
        // A watched path is kept whatever the others take.
        const bool watched_path = path && watched.paths.count(*path) != 0;
        if (path && !watched_path && path_bytes + path->size() > kMostOtherPathBytes) path.reset();
        if (path && !watched_path) path_bytes += path->size();
        files.push_back(MappedFile{opened->file, path ? std::move(*path) : std::string()});
    }
    return files;
}

// Whether a process whose file is of the kind `kind` may map other files that it runs: a
// loader's may, and so may one whose kind is not known yet.
bool may_run_mapped(const std::optional<ElfKind>& kind) {
    return !kind || *kind == ElfKind::loader;
}

}  // namespace

RunningFiles::RunningFiles(int proc_fd, LiveThreads& threads) : threads_(threads) {
    system_namespace_ = system_mount_namespace(proc_fd);
}

void RunningFiles::watch(WatchedFiles files) {
    auto watched = std::make_shared<const WatchedFiles>(std::move(files));
    std::lock_guard<std::mutex> lock(watched_mutex_);
    watched_ = std::move(watched);
}

std::shared_ptr<const WatchedFiles> RunningFiles::watched() const {
    std::lock_guard<std::mutex> lock(watched_mutex_);
    return watched_;
}

std::optional<ElfKind> RunningFiles::kind(int fd, const FileIdentity& file) {
    return kinds_.kind(file, fd);
}

std::optional<RunningFile> RunningFiles::executable(int proc_fd, pid_t pid) {
    if (proc_fd < 0 || pid <= 0) return std::nullopt;
    // The link is followed once, to the file itself; its identity and its path are both read
    // from that descriptor, so an exec in between cannot pair one program's path with
    // another's file.
    TaskDir dir(pid);
    std::optional<OpenFile> exe = open_exe(proc_fd, pid, threads_, O_PATH, dir);
    if (!exe) return std::nullopt;
    RunningFile running;
    const std::optional<ElfKind> exe_kind = kind(exe->fd.get(), exe->file);
    // Not read yet (its file system may have stopped answering): known by its own file and
    // path meanwhile, and looked at again.
    if (!exe_kind) running.program_pending = true;
    if (exe_kind == ElfKind::loader) {
        // Known by the program it runs, and by every other file it maps to execute; until the
        // loader has mapped a program, by the loader itself.
        const FileIdentity loader = exe->file;
        const std::shared_ptr<const WatchedFiles> watched = this->watched();
        const std::optional<LoaderMappings> mappings =
            loader_program(proc_fd, dir, loader, kinds_, *watched);
        std::optional<OpenFile> program;
        if (mappings) program = open_mapping(proc_fd, dir, mappings->program, O_PATH);
        running.through_loader = program.has_value();
        running.program_pending = !program || !mappings->settled;
        if (program) {
            exe = std::move(program);
            running.other_files =
                other_files(proc_fd, dir, mappings->others, loader, exe->file, *watched);
        }
    }
    running.file = exe->file;
    std::optional<std::string> path = path_of(exe->fd.get());
    if (path) {
        running.path = std::move(*path);
    } else if (errno == ENAMETOOLONG) {
        running.path_too_long = true;  // known by its file alone, named by its process name
        running.name = read_name(proc_fd, pid);
    } else {
        return std::nullopt;
    }
    // Read after the file: a process that moved to another namespace in between is taken as
    // foreign, which only ever narrows what its path may name.
    const auto its_namespace = namespace_at(proc_fd, dir.at("ns/mnt"));
    running.system_mount_namespace =
        system_namespace_ && its_namespace && *its_namespace == *system_namespace_;
    return running;
}

UniqueFd RunningFiles::open(int proc_fd, pid_t pid, const FileIdentity& file) {
    if (proc_fd < 0 || pid <= 0) return UniqueFd();
    // The magic link opens the very file the process runs, even one removed since.
    // O_NONBLOCK: what is not a regular file is refused before it is read.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    TaskDir dir(pid);
    std::optional<OpenFile> exe = open_exe(proc_fd, pid, threads_, kFlags, dir);
    if (!exe) return UniqueFd();
    if (still_runs(exe->file, file)) return std::move(exe->fd);
    if (!may_run_mapped(kind(exe->fd.get(), exe->file))) return UniqueFd();
    std::optional<OpenFile> mapped = open_mapped(proc_fd, dir, file, kFlags);
    return mapped ? std::move(mapped->fd) : UniqueFd();
}

RunningFiles::Check RunningFiles::check(int proc_fd, pid_t pid, const FileIdentity& file) {
    TaskDir dir(pid);
    const std::optional<OpenFile> exe = open_exe(proc_fd, pid, threads_, O_PATH, dir);
    if (!exe) return errno == ENOENT || errno == ESRCH ? Check::gone : Check::unreadable;
    if (still_runs(exe->file, file)) return Check::runs;
    if (!may_run_mapped(kind(exe->fd.get(), exe->file))) return Check::other;
    return open_mapped(proc_fd, dir, file, O_PATH) ? Check::runs : Check::other;
}

}  // namespace platform
