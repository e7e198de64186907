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
#include <cstdlib>
#include <map>
#include <string_view>

#include "platform/error.h"
#include "platform/exec_events.h"
#include "platform/proc_task.h"
#include "platform/running_file.h"

namespace platform {
namespace {

// What the listing shows of a process: the path of its file, or that the path is too long to
// read, with the process's name in its place.
struct Listed {
    std::string exe;
    bool path_too_long = false;

    ProcessInfo info(pid_t pid, std::uint64_t mark) const& {
        return ProcessInfo{pid, exe, mark, path_too_long};
    }
    ProcessInfo info(pid_t pid, std::uint64_t mark) && {
        return ProcessInfo{pid, std::move(exe), mark, path_too_long};
    }
};

// The processes whose exe link is gone for good, by pid and the inode number of their /proc
// entry, which is new for each process that takes a pid: kernel threads, and processes of one
// thread that are ending. The link of a process whose first thread ended is gone too, and a stat
// of its task folder tells it from these; remembered, they cost that stat once, not at every
// listing that reads the whole directory (every pass without the kernel's process events).
class Fileless {
  public:
    // True when the process `pid` with the entry `inode` was found without a file; it is kept
    // for the listing `generation`.
    bool seen(pid_t pid, ino_t inode, unsigned generation) {
        const auto it = known_.find(pid);
        if (it == known_.end() || it->second.inode != inode) return false;
        it->second.generation = generation;
        return true;
    }
    void add(pid_t pid, ino_t inode, unsigned generation) { known_[pid] = {inode, generation}; }
    // Forgets the processes that the listing `generation` did not see.
    void prune(unsigned generation) {
        std::erase_if(known_,
                      [&](const auto& item) { return item.second.generation != generation; });
    }

  private:
    struct Entry {
        ino_t inode = 0;
        unsigned generation = 0;
    };
    std::map<pid_t, Entry> known_;
};

// The listing's view of `pid` through its exe link (a live thread's where its first thread
// ended), relative to the open /proc directory: nullopt when it cannot be read (another user's
// process without privilege, a kernel thread, one that ended). A path longer than the kernel
// can name is no reason to leave the process out: its file is still there to look at. `live`
// remembers the thread that served where the first thread ended. Where `fileless` is given,
// `inode` is the inode number of the process's /proc entry (readdir's) and `generation` the
// listing's.
std::optional<Listed> read_listed(int proc_fd, pid_t pid, LiveThreads& live,
                                  Fileless* fileless = nullptr, ino_t inode = 0,
                                  unsigned generation = 0) {
    Listed listed;
    auto attempt = [&](TaskDir& dir) {
        std::optional<std::string> exe = read_link(proc_fd, dir.at("exe"));
        if (!exe) {
            listed.path_too_long = errno == ENAMETOOLONG;
            return listed.path_too_long;
        }
        listed.exe = std::move(*exe);
        return !listed.exe.empty();
    };
    TaskDir own(pid);
    if (!attempt(own)) {
        if (errno != ENOENT) return std::nullopt;
        if (fileless && fileless->seen(pid, inode, generation)) return std::nullopt;
        bool alone = false;
        if (!through_other_threads(proc_fd, pid, live, attempt, nullptr, &alone)) {
            if (alone && fileless) fileless->add(pid, inode, generation);
            errno = ENOENT;
            return std::nullopt;
        }
    }
    return listed;
}

// The number of listings between two reads of the whole /proc directory: `fallback`, or the
// number the environment gives (tests that must see a full read soon) where it is valid.
int full_read_every(int fallback) {
    const char* text = std::getenv("PLADORN_FULL_LISTING_PASSES");
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > INT_MAX) return fallback;
    return static_cast<int>(value);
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
// which costs one readlinkat per process. A link that is gone is a kernel thread's, a zombie's,
// or that of a process whose first thread ended and which runs on (the one kind that matters):
// a stat of the task folder tells the last kind, read through a live thread, from the others,
// which are remembered (Fileless) so that the stat is made once for each. Once a
// listing with events has read the whole directory, the events name every pid that can have
// changed, so later listings read only those pids and not the directory: on a quiet machine a
// listing makes no /proc read at all, which is most of what the server costs while it waits. As a
// safety net the cache is also dropped, and the directory read again, every kFullReadEvery listings
// (a rename, which moves the path of a running file, is no process event).
constexpr int kFullReadEvery = 600;

class LinuxProcesses final : public Processes {
  public:
    explicit LinuxProcesses(std::string proc_root)
        : proc_root_(std::move(proc_root)),
          proc_dir_(open_file(proc_root_, O_RDONLY | O_DIRECTORY)),
          listing_dir_(open_directory_at(proc_dir_.get())),
          files_(proc_dir_.get(), threads_),
          full_read_every_(full_read_every(kFullReadEvery)) {
        if (proc_root_ == "/proc") events_ = ExecEvents::open();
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
        return files_.executable(proc.get(), pid);
    }

    void watch(WatchedFiles files) override { files_.watch(std::move(files)); }

    UniqueFd open_executable(pid_t pid, const FileIdentity& file) override {
        const ProcDir proc = proc_dir();
        return files_.open(proc.get(), pid, file);
    }

  private:
    // The listing after the events were applied. Requires mutex_.
    std::vector<ProcessInfo> list_locked(const std::vector<pid_t>& changed, bool reuse) {
        if (reuse && complete_) return update_listing(changed);
        complete_ = false;
        ++stamp_;  // whatever is read now may differ from any earlier listing
        // The directory opened at construction, read from its start: a flood of open files
        // that takes every descriptor left cannot stop the listing.
        Directory opened(nullptr, &::closedir);
        DIR* dir = listing_dir_.get();
        if (dir != nullptr) {
            ::rewinddir(dir);
        } else {
            opened = open_directory(proc_root_);
            dir = opened.get();
        }
        ++generation_;
        std::vector<ProcessInfo> out;
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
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
                    it->second.listed = read_listed(::dirfd(dir), *pid, threads_, &fileless_,
                                                    entry->d_ino, generation_);
                    it->second.mark = ++last_mark_;
                }
                it->second.generation = generation_;
                // Unreadable (a kernel thread, a zombie): it stays so until an event.
                if (it->second.listed)
                    out.push_back(it->second.listed->info(*pid, it->second.mark));
                continue;
            }
            std::optional<Listed> listed =
                read_listed(::dirfd(dir), *pid, threads_, &fileless_, entry->d_ino, generation_);
            // Unreadable: another user's process without privilege, a kernel thread, or gone.
            if (listed) out.push_back(std::move(*listed).info(*pid, 0));
        }
        // Pids that left the listing leave the cache, so it never outgrows the process table.
        std::erase_if(cache_,
                      [&](const auto& item) { return item.second.generation != generation_; });
        fileless_.prune(generation_);
        // From now on the cache holds every process, and the events keep it so.
        complete_ = reuse;
        std::sort(out.begin(), out.end(),
                  [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
        threads_.keep_only(out);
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
            switch (files_.check(proc.get(), process.pid, *file)) {
                case RunningFiles::Check::runs:
                    break;
                case RunningFiles::Check::other:
                case RunningFiles::Check::gone:
                    return SignalResult::not_running;
                case RunningFiles::Check::unreadable:
                    return SignalResult::failed;
            }
        } else {
            const std::optional<Listed> now = read_listed(proc.get(), process.pid, threads_);
            if (!now)
                return errno == ENOENT || errno == ESRCH ? SignalResult::not_running
                                                         : SignalResult::failed;
            // A path too long to read matches a process listed so; its file would tell more.
            if (now->exe != process.exe || now->path_too_long != process.path_too_long)
                return SignalResult::not_running;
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
        if (++listings_ % full_read_every_ == 0) {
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
            const ProcDir proc = proc_dir();
            if (!proc.valid()) {
                const int err = errno;
                complete_ = false;  // the changed pids were not read: read everything next time
                throw ProcessListError("cannot list processes: " + error_text(err, proc_root_));
            }
            for (const pid_t pid : changed) {
                std::optional<Listed> listed = read_listed(proc.get(), pid, threads_);
                if (listed) {
                    cache_[pid] = Cached{std::move(listed), generation_, ++last_mark_};
                } else {
                    cache_.erase(pid);
                    threads_.forget(pid);
                }
            }
        }
        std::vector<ProcessInfo> out;
        out.reserve(cache_.size());
        for (const auto& [pid, cached] : cache_)
            if (cached.listed) out.push_back(cached.listed->info(pid, cached.mark));
        return out;  // the cache is ordered by pid
    }

    struct Cached {
        std::optional<Listed> listed;  // empty when the link could not be read
        unsigned generation = 0;
        std::uint64_t mark = 0;  // new whenever the link was read because the pid started or exec'd
    };

    using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;

    // The directory at `path`, opened to be read; throws ProcessListError where it cannot be.
    static Directory open_directory(const std::string& path) {
        const int fd = open_file(path, O_RDONLY | O_DIRECTORY).release();
        if (fd < 0) throw ProcessListError("cannot list processes: " + error_text(errno, path));
        Directory dir(::fdopendir(fd), &::closedir);
        if (!dir) {
            const int err = errno;
            ::close(fd);
            throw ProcessListError("cannot list processes: " + error_text(err, path));
        }
        return dir;
    }
    // The directory open at `proc_fd`, opened again to be read from the start at each listing;
    // null where it cannot be (then each listing opens it anew).
    static Directory open_directory_at(int proc_fd) {
        Directory dir(nullptr, &::closedir);
        if (proc_fd < 0) return dir;
        const int fd = ::openat(proc_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return dir;
        dir.reset(::fdopendir(fd));
        if (!dir) ::close(fd);
        return dir;
    }

    const std::string proc_root_;
    const UniqueFd proc_dir_;  // the /proc directory, for the checks by pid; -1 where it failed
    // The same directory, read by the listing; its descriptors are taken at construction so that
    // a listing never needs a new one. Guarded by mutex_; null where it could not be opened.
    const Directory listing_dir_;
    LiveThreads threads_;  // thread-safe; before files_, which holds it
    RunningFiles files_;
    const int full_read_every_;  // listings between two reads of the whole directory
    std::mutex mutex_;
    std::unique_ptr<ExecEvents> events_;  // guarded by mutex_; null without events
    std::map<pid_t, Cached> cache_;       // guarded by mutex_; ordered, as list() answers
    Fileless fileless_;                   // guarded by mutex_
    bool complete_ = false;  // guarded by mutex_; cache_ holds every process, kept by events
    // Guarded by mutex_; changes whenever a listing may differ from the previous one; never 0
    // after the first listing.
    std::uint64_t stamp_ = 0;
    unsigned generation_ = 0;      // guarded by mutex_
    unsigned listings_ = 0;        // guarded by mutex_
    std::uint64_t last_mark_ = 0;  // guarded by mutex_
};

}  // namespace

std::optional<FileIdentity> regular_file_identity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identity_of(st);
}

std::optional<FileIdentity> open_file_identity(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return identity_of(st);
}

bool still_runs(const FileIdentity& now, const FileIdentity& known) {
    return now.device == known.device && now.inode == known.inode && now.size == known.size;
}

std::unique_ptr<Processes> make_linux_processes(const std::string& proc_root) {
    return std::make_unique<LinuxProcesses>(proc_root);
}

}  // namespace platform
