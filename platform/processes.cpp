#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>

#include "platform/error.h"
#include "platform/exec_events.h"

namespace platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The target of the link `link`, relative to the directory `dir_fd`, with the " (deleted)"
// suffix of a removed file taken off. Sets errno and returns nullopt when it cannot be read.
std::optional<std::string> read_link(int dir_fd, const char* link) {
    std::array<char, PATH_MAX + 1> buffer;
    const ssize_t n = ::readlinkat(dir_fd, link, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) >= buffer.size()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    std::string_view exe(buffer.data(), static_cast<std::size_t>(n));
    if (exe.ends_with(kDeletedSuffix)) exe.remove_suffix(kDeletedSuffix.size());
    return std::string(exe);
}

// The exe link of `pid`, relative to the open /proc directory. Sets errno and returns nullopt
// when it cannot be read.
std::optional<std::string> read_exe(int proc_fd, pid_t pid) {
    char link[32];  // "<pid>/exe" without a heap allocation: this runs for every process
    std::snprintf(link, sizeof(link), "%d/exe", static_cast<int>(pid));
    return read_link(proc_fd, link);
}

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::uint64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The mount namespace `link` (relative to `dir_fd`) names: its device and inode.
std::optional<std::pair<dev_t, ino_t>> namespace_at(int dir_fd, const char* link) {
    struct stat st;
    if (::fstatat(dir_fd, link, &st, 0) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

// The file that `pid` runs, by following its exe link, relative to the open /proc directory:
// the kernel resolves the link to the file itself, so its path does not matter. Sets errno and
// returns nullopt when it cannot be read.
std::optional<FileIdentity> executable_at(int proc_fd, pid_t pid) {
    if (pid <= 0) {
        errno = ESRCH;
        return std::nullopt;
    }
    char link[32];
    std::snprintf(link, sizeof(link), "%d/exe", static_cast<int>(pid));
    struct stat st;
    int rc;
    do {
        rc = ::fstatat(proc_fd, link, &st, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    return identity_of(st);
}

std::optional<pid_t> parse_pid(const char* name) {
    pid_t pid = 0;
    if (*name == '\0') return std::nullopt;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || pid > (INT_MAX - 9) / 10) return std::nullopt;
        pid = pid * 10 + (*p - '0');
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// The exe link of a process is read when the process is new to the listing, and again only when
// the kernel reports that its pid was created, replaced its program (exec) or ended. Nothing
// that /proc itself offers would do: the directory entry and the start time in
// /proc/<pid>/stat stay the same across exec, so a listing that only read new pids would miss a
// program started under an old pid. The kernel's process events need CAP_NET_ADMIN (the
// service runs as root); without them, or when events were lost, every exe link is read again,
// which costs one readlinkat per process. Once a listing with events has read the whole
// directory, the events name every pid that can have changed, so later listings read only
// those pids and not the directory: on a quiet machine a listing makes no /proc read at all,
// which is most of what the server costs while it waits. As a safety net the cache is also
// dropped, and the directory read again, every kFullReadEvery listings.
constexpr int kFullReadEvery = 600;

class LinuxProcesses final : public Processes {
  public:
    explicit LinuxProcesses(std::string proc_root)
        : proc_root_(std::move(proc_root)),
          proc_dir_(open_file(proc_root_, O_RDONLY | O_DIRECTORY)) {
        if (proc_root_ == "/proc") events_ = ExecEvents::open();
        if (proc_dir_.valid()) own_namespace_ = namespace_at(proc_dir_.get(), "self/ns/mnt");
    }

    std::vector<ProcessInfo> list() override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<pid_t> changed;
        const bool reuse = refresh_cache(changed);
        return list_locked(changed, reuse);
    }

    std::optional<std::vector<ProcessInfo>> list_if_changed(std::uint64_t& stamp) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<pid_t> changed;
        const bool reuse = refresh_cache(changed);
        // No event since the listing that gave the caller its stamp: the same processes run.
        if (reuse && complete_ && changed.empty() && stamp != 0 && stamp == stamp_)
            return std::nullopt;
        std::vector<ProcessInfo> out = list_locked(changed, reuse);
        stamp = stamp_;
        return out;
    }

    SignalResult ask_to_quit(const ProcessInfo& process,
                             const std::optional<FileIdentity>& file) override {
        return send_checked(process, file, SIGTERM);
    }

    SignalResult terminate(const ProcessInfo& process,
                           const std::optional<FileIdentity>& file) override {
        return send_checked(process, file, SIGKILL);
    }

    std::optional<RunningFile> executable(pid_t pid) override {
        const ProcDir proc = proc_dir();
        if (!proc.valid() || pid <= 0) return std::nullopt;
        char link[32];
        std::snprintf(link, sizeof(link), "%d/exe", static_cast<int>(pid));
        // The link is followed once, to the file itself; its identity and its path are both read
        // from that descriptor, so an exec in between cannot pair one program's path with
        // another's file.
        int fd;
        do {
            fd = ::openat(proc.get(), link, O_PATH | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        const UniqueFd opened(fd);
        struct stat st;
        if (!opened.valid() || ::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        char self[48];
        std::snprintf(self, sizeof(self), "/proc/self/fd/%d", opened.get());
        std::optional<std::string> path = read_link(AT_FDCWD, self);
        if (!path) return std::nullopt;
        // Read after the file: a process that moved to another namespace in between is taken as
        // foreign, which only ever narrows what its path may name.
        char ns[48];
        std::snprintf(ns, sizeof(ns), "%d/ns/mnt", static_cast<int>(pid));
        const auto its_namespace = namespace_at(proc.get(), ns);
        const bool own = own_namespace_ && its_namespace && *its_namespace == *own_namespace_;
        return RunningFile{identity_of(st), std::move(*path), own};
    }

    UniqueFd open_executable(pid_t pid, const FileIdentity& file) override {
        const ProcDir proc = proc_dir();
        if (!proc.valid() || pid <= 0) return UniqueFd();
        char link[32];
        std::snprintf(link, sizeof(link), "%d/exe", static_cast<int>(pid));
        // The magic link opens the very file the process runs, even one removed since.
        // O_NONBLOCK: what is not a regular file is refused below before it is read.
        int fd;
        do {
            fd = ::openat(proc.get(), link, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        UniqueFd opened(fd);
        struct stat st;
        if (!opened.valid() || ::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !still_runs(identity_of(st), file))
            return UniqueFd();
        return opened;
    }

  private:
    // The listing after the events were applied. Requires mutex_.
    std::vector<ProcessInfo> list_locked(const std::vector<pid_t>& changed, bool reuse) {
        if (reuse && complete_) return update_listing(changed);
        complete_ = false;
        ++stamp_;  // whatever is read now may differ from any earlier listing
        const int fd = open_file(proc_root_, O_RDONLY | O_DIRECTORY).release();
        if (fd < 0) {
            throw ProcessListError("cannot list processes: " + error_text(errno, proc_root_));
        }
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
        if (!dir) {
            const int err = errno;
            ::close(fd);
            throw ProcessListError("cannot list processes: " + error_text(err, proc_root_));
        }
        ++generation_;
        std::vector<ProcessInfo> out;
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    throw ProcessListError("cannot list processes: " +
                                           error_text(errno, proc_root_));
                }
                break;
            }
            const std::optional<pid_t> pid = parse_pid(entry->d_name);
            if (!pid) continue;
            if (reuse) {
                auto [it, inserted] = cache_.try_emplace(*pid);
                if (inserted) {
                    it->second.exe = read_exe(::dirfd(dir.get()), *pid).value_or("");
                    it->second.mark = ++last_mark_;
                }
                it->second.generation = generation_;
                // Empty: unreadable (a kernel thread, a zombie); it stays so until an event.
                if (!it->second.exe.empty())
                    out.push_back(ProcessInfo{*pid, it->second.exe, it->second.mark});
                continue;
            }
            std::optional<std::string> exe = read_exe(::dirfd(dir.get()), *pid);
            // Unreadable: another user's process without privilege, a kernel thread, or gone.
            if (!exe || exe->empty()) continue;
            out.push_back(ProcessInfo{*pid, std::move(*exe)});
        }
        // Pids that left the listing leave the cache, so it never outgrows the process table.
        std::erase_if(cache_,
                      [&](const auto& item) { return item.second.generation != generation_; });
        // From now on the cache holds every process, and the events keep it so.
        complete_ = reuse;
        std::sort(out.begin(), out.end(),
                  [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
        return out;
    }

    // Opens a pidfd first and checks the executable afterwards: from then on the pidfd names
    // this very process, so a pid reused after the check gets ESRCH, never the signal. The check
    // is by the file the process runs where it is known, so a renamed or removed file changes
    // nothing, and a pid that now runs another file is never hit.
    SignalResult send_checked(const ProcessInfo& process, const std::optional<FileIdentity>& file,
                              int sig) {
        if (process.pid <= 0) return SignalResult::not_running;
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
        if (!pidfd.valid())
            return errno == ESRCH ? SignalResult::not_running : SignalResult::failed;

        const ProcDir proc = proc_dir();
        if (!proc.valid()) return SignalResult::failed;
        if (file) {
            const std::optional<FileIdentity> now = executable_at(proc.get(), process.pid);
            if (!now)
                return errno == ENOENT || errno == ESRCH ? SignalResult::not_running
                                                         : SignalResult::failed;
            if (!still_runs(*now, *file)) return SignalResult::not_running;
        } else {
            const std::optional<std::string> exe = read_exe(proc.get(), process.pid);
            if (!exe)
                return errno == ENOENT || errno == ESRCH ? SignalResult::not_running
                                                         : SignalResult::failed;
            if (*exe != process.exe) return SignalResult::not_running;
        }

        if (::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0) {
            return SignalResult::sent;
        }
        return errno == ESRCH ? SignalResult::not_running : SignalResult::failed;
    }

    // The /proc directory opened at construction, or opened now where that failed.
    class ProcDir {
      public:
        ProcDir(int kept, UniqueFd opened) : kept_(kept), opened_(std::move(opened)) {}
        bool valid() const { return get() >= 0; }
        int get() const { return kept_ >= 0 ? kept_ : opened_.get(); }

      private:
        int kept_;
        UniqueFd opened_;
    };
    ProcDir proc_dir() const {
        if (proc_dir_.valid()) return ProcDir(proc_dir_.get(), UniqueFd());
        return ProcDir(-1, open_file(proc_root_, O_RDONLY | O_DIRECTORY));
    }

    // Applies the pending process events to the cache and collects the pids they name in
    // `changed`; false when the cache cannot be used. A cache that must be read again as a
    // whole is no longer complete. Requires mutex_.
    bool refresh_cache(std::vector<pid_t>& changed) {
        if (!events_) return false;
        switch (events_->drain([&](pid_t pid) {
            cache_.erase(pid);
            changed.push_back(pid);
        })) {
            case ExecEvents::Drain::ok:
                break;
            case ExecEvents::Drain::overrun:
                cache_.clear();
                complete_ = false;
                break;
            case ExecEvents::Drain::broken:
                events_.reset();
                cache_.clear();
                complete_ = false;
                return false;
        }
        if (++listings_ % kFullReadEvery == 0) {
            cache_.clear();
            complete_ = false;
        }
        return true;
    }

    // The listing from a complete cache: every process that started, exec'd or ended since the
    // previous listing was reported by an event, so only those pids are read again; on a quiet
    // machine the /proc directory is not read at all. A pid whose exe link cannot be read (it
    // ended, or is a zombie) is left out, as the full listing leaves it out. Requires mutex_.
    std::vector<ProcessInfo> update_listing(const std::vector<pid_t>& changed) {
        if (!changed.empty()) {
            ++stamp_;
            UniqueFd proc = open_file(proc_root_, O_RDONLY | O_DIRECTORY);
            if (!proc.valid()) {
                const int err = errno;
                complete_ = false;  // the changed pids were not read: read everything next time
                throw ProcessListError("cannot list processes: " + error_text(err, proc_root_));
            }
            for (const pid_t pid : changed) {
                std::optional<std::string> exe = read_exe(proc.get(), pid);
                if (exe && !exe->empty())
                    cache_[pid] = Cached{std::move(*exe), generation_, ++last_mark_};
                else
                    cache_.erase(pid);
            }
        }
        std::vector<ProcessInfo> out;
        out.reserve(cache_.size());
        for (const auto& [pid, cached] : cache_)
            if (!cached.exe.empty()) out.push_back(ProcessInfo{pid, cached.exe, cached.mark});
        return out;  // the cache is ordered by pid
    }

    struct Cached {
        std::string exe;  // empty when the link could not be read
        unsigned generation = 0;
        std::uint64_t mark = 0;  // new whenever the link was read because the pid started or exec'd
    };

    const std::string proc_root_;
    const UniqueFd proc_dir_;  // the /proc directory, for the checks by pid; -1 where it failed
    // The mount namespace this process runs in; nullopt where it could not be read, so that no
    // process counts as sharing it.
    std::optional<std::pair<dev_t, ino_t>> own_namespace_;
    std::mutex mutex_;
    std::unique_ptr<ExecEvents> events_;  // guarded by mutex_; null without events
    std::map<pid_t, Cached> cache_;       // guarded by mutex_; ordered, as list() answers
    bool complete_ = false;  // guarded by mutex_; cache_ holds every process, kept by events
    // Guarded by mutex_; changes whenever a listing may differ from the previous one; never 0
    // after the first listing.
    std::uint64_t stamp_ = 0;
    unsigned generation_ = 0;      // guarded by mutex_
    unsigned listings_ = 0;        // guarded by mutex_
    std::uint64_t last_mark_ = 0;  // guarded by mutex_
};

}  // namespace

bool still_runs(const FileIdentity& now, const FileIdentity& known) {
    return now.device == known.device && now.inode == known.inode && now.size == known.size;
}

std::unique_ptr<Processes> make_linux_processes(const std::string& proc_root) {
    return std::make_unique<LinuxProcesses>(proc_root);
}

}  // namespace platform
