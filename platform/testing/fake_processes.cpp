/*
 * Simulates a process table over an in-memory file system: files_ maps paths to inode numbers, and
 * contents_ maps those numbers to the current bytes and change time. A process keeps its exe path
 * and binds a FileIdentity and a copy of the bytes lazily, on its first executable,
 * open_executable or signal check, so a later set_file or remove_file leaves a bound process on
 * its old file. A loader process binds a second, program file once listings_until_mapped reaches
 * 0, and list() counts it down. Each public method takes the one mutex; the private helpers expect
 * it to be held already.
 */
#include "platform/testing/fake_processes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

// Every fake file lives on this device.
constexpr std::uint64_t kFakeDevice = 1;

// Marks come from last_mark_ and start at 1, so a new process under a reused pid lists a different
// start mark; nothing is bound yet.
FakeProcesses::Process FakeProcesses::new_process(std::string exe) {
    Process process;
    process.exe = std::move(exe);
    process.mark = ++last_mark_;
    return process;
}

// A kept pid with the same exe keeps its Process, including its bound file and mark. A changed exe
// counts as an exec and gets a new mark with nothing bound. Pids absent from the new list are
// dropped.
void FakeProcesses::set_processes(std::vector<ProcessInfo> processes) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<pid_t, Process> next;
    for (auto& p : processes) {
        const auto before = processes_.find(p.pid);
        if (before != processes_.end() && before->second.exe == p.exe)
            next[p.pid] = before->second;
        else
            next[p.pid] = new_process(std::move(p.exe));
    }
    processes_ = std::move(next);
}

void FakeProcesses::add_process(ProcessInfo process) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An existing entry for the pid is replaced whole, dropping its bound file, loader state and
    // flags such as foreign_namespace.
    processes_[process.pid] = new_process(std::move(process.exe));
}

void FakeProcesses::add_loader_process(ProcessInfo process, std::string program, int listings) {
    std::lock_guard<std::mutex> lock(mutex_);
    Process& added = processes_[process.pid] = new_process(std::move(process.exe));
    added.program = std::move(program);
    // A negative count is clamped to 0, which means mapped now, so -1 (no loader) never arrives
    // here.
    added.listings_until_mapped = std::max(listings, 0);
}

void FakeProcesses::map_file(pid_t pid, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto process = processes_.find(pid);
    const auto file = files_.find(path);
    // An unknown pid or path does nothing. The mapping copies the identity and bytes of the file
    // at this moment, so a later set_file at the path does not change what the process maps.
    if (process == processes_.end() || file == files_.end()) return;
    const File& now = contents_.at(file->second);
    process->second.mapped.push_back(
        {MappedFile{FileIdentity{kFakeDevice, file->second, now.contents.size(), now.change_time},
                    path},
         now.contents});
}

void FakeProcesses::set_path_too_long(pid_t pid, std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = processes_.find(pid);
    if (it == processes_.end()) return;
    it->second.path_too_long = true;
    it->second.name = std::move(name);
}

void FakeProcesses::set_start_marks(bool marks) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_marks_ = marks;
}

void FakeProcesses::remove_process(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    processes_.erase(pid);
}

void FakeProcesses::set_list_fails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_fails_ = fails;
}

void FakeProcesses::set_terminate_fails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    terminate_fails_ = fails;
}

void FakeProcesses::set_terminate_removes(bool removes) {
    std::lock_guard<std::mutex> lock(mutex_);
    terminate_removes_ = removes;
}

void FakeProcesses::set_open_fails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_fails_ = fails;
}

void FakeProcesses::set_file(const std::string& path, std::string contents,
                             std::optional<std::uint64_t> inode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without `inode` a fresh number is taken. Each call also takes a new change time from
    // last_change_, greater than any earlier one.
    const std::uint64_t number = inode.value_or(++last_inode_);
    files_[path] = number;
    contents_[number] = File{std::move(contents), ++last_change_};
}

void FakeProcesses::touch_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto file = files_.find(path);
    if (file == files_.end()) return;
    // Change times share one counter, so each touch gives a strictly larger value. Bound
    // identities are matched by inode and updated in place, since a touched file stays the same
    // file; their copied bytes stay.
    const std::int64_t now = ++last_change_;
    contents_.at(file->second).change_time = now;
    // Processes that run it see the change too: it is their file.
    for (auto& [pid, process] : processes_) {
        if (process.file && process.file->inode == file->second) process.file->change_time_ns = now;
        if (process.program_file && process.program_file->inode == file->second)
            process.program_file->change_time_ns = now;
    }
}

void FakeProcesses::set_foreign_namespace(pid_t pid, bool foreign) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = processes_.find(pid);
    if (it != processes_.end()) it->second.foreign_namespace = foreign;
}

void FakeProcesses::remove_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the name goes: contents_ keeps the inode, so bound processes and map_file copies are
    // unaffected, while a process not yet bound can no longer bind and executable() returns
    // nothing for it.
    files_.erase(path);
}

void FakeProcesses::rename_file(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto file = files_.find(from);
    if (file == files_.end()) return;
    const std::uint64_t inode = file->second;
    files_.erase(file);
    files_[to] = inode;
    // The exe link names the file where it is now. A process not yet looked at runs the file
    // at its path, which is this one.
    const std::int64_t now = ++last_change_;  // a rename moves the change time on
    contents_.at(inode).change_time = now;
    for (auto& [pid, process] : processes_) {
        if (!process.file && process.exe == from) bind_file(process);
        // A process bound to this inode takes `to` as its exe and the new change time, so list()
        // shows it under the new name with the same mark.
        if (process.file && process.file->inode == inode) {
            process.exe = to;
            process.file->change_time_ns = now;
        }
        if (process.listings_until_mapped == 0 && !process.program_file && process.program == from)
            bind_program(process);
        // Loader programs bound to this inode are renamed in the same way.
        if (process.program_file && process.program_file->inode == inode) {
            process.program = to;
            process.program_file->change_time_ns = now;
        }
    }
}

std::vector<pid_t> FakeProcesses::quit_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return quits_;
}

std::vector<pid_t> FakeProcesses::terminate_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminates_;
}

int FakeProcesses::list_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_calls_;
}

std::vector<ProcessInfo> FakeProcesses::list() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++list_calls_;
    // The call is counted before the failure check, so list_calls() includes failed listings.
    if (list_fails_) throw ProcessListError("cannot list processes: listing made to fail");
    std::vector<ProcessInfo> out;
    for (auto& [pid, process] : processes_) {
        // With start marks off, every process lists 0, so a restart under the same pid cannot be
        // told apart by its mark.
        const std::uint64_t mark = start_marks_ ? process.mark : 0;
        if (process.path_too_long)
            out.push_back(ProcessInfo{pid, "", mark, true});
        else
            out.push_back(ProcessInfo{pid, process.exe, mark});
        // Every listing moves each pending loader one step closer to mapping, even when its caller
        // ignores the result; the count stops at 0, and -1 is never touched. For example, a loader
        // added with listings 2 is mapped after the second list().
        if (process.listings_until_mapped > 0) --process.listings_until_mapped;
    }
    return out;
}

void FakeProcesses::bind_file(Process& process) {
    const auto file = files_.find(process.exe);
    if (file == files_.end()) return;
    const File& now = contents_.at(file->second);
    // Binding copies the identity and bytes of the file now at exe; a missing path leaves the
    // process unbound, to be tried again at the next look.
    process.file = FileIdentity{kFakeDevice, file->second, now.contents.size(), now.change_time};
    process.contents = now.contents;
}

void FakeProcesses::bind_program(Process& process) {
    const auto file = files_.find(process.program);
    if (file == files_.end()) return;
    const File& now = contents_.at(file->second);
    process.program_file =
        FileIdentity{kFakeDevice, file->second, now.contents.size(), now.change_time};
    process.program_contents = now.contents;
}

std::optional<FileIdentity> FakeProcesses::executable_locked(pid_t pid) {
    const auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    Process& process = it->second;
    // Binding happens on first look, so the file a process runs is the one at its path when it is
    // first asked about, not when it was added.
    if (!process.file) bind_file(process);
    return process.file;
}

std::optional<RunningFile> FakeProcesses::executable(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<FileIdentity> file = executable_locked(pid);
    if (!file) return std::nullopt;
    Process& process = processes_.at(pid);
    RunningFile running{*file, process.exe, !process.foreign_namespace};
    // A loader yet to map gives its own file, marked pending; -1 skips both branches and gives the
    // plain exe file.
    if (process.listings_until_mapped > 0) {
        running.program_pending = true;
    } else if (process.listings_until_mapped == 0) {
        if (!process.program_file) bind_program(process);
        // A mapped loader whose program path holds no file gives nothing, not the loader's file.
        if (!process.program_file) return std::nullopt;
        running.file = *process.program_file;
        running.path = process.program;
        running.through_loader = true;
        // Mapped files equal to the program's own file are left out of other_files.
        for (const Process::Mapped& mapped : process.mapped)
            if (mapped.file.file != running.file) running.other_files.push_back(mapped.file);
        return running;
    }
    // Reached only by plain or pending processes; the path is blanked and the name given instead,
    // though the file is still the one bound from exe.
    if (process.path_too_long) {
        running.path.clear();
        running.path_too_long = true;
        running.name = process.name;
    }
    return running;
}

UniqueFd FakeProcesses::open_executable(pid_t pid, const FileIdentity& file) {
    std::string contents;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_fails_) return UniqueFd();
        const std::optional<FileIdentity> now = executable_locked(pid);
        if (!now) return UniqueFd();
        Process& process = processes_.at(pid);
        const auto mapped =
            std::find_if(process.mapped.begin(), process.mapped.end(),
                         [&](const Process::Mapped& m) { return still_runs(m.file.file, file); });
        // Candidates are tried in order: the bound exe file, then once mapped any map_file copy,
        // then the program file (bound here if needed). The first that still_runs accepts decides
        // which bytes are served.
        if (still_runs(*now, file)) {
            contents = process.contents;
        } else if (process.listings_until_mapped == 0 && mapped != process.mapped.end()) {
            contents = mapped->contents;
        } else {
            if (process.listings_until_mapped == 0 && !process.program_file) bind_program(process);
            if (!process.program_file || !still_runs(*process.program_file, file))
                return UniqueFd();
            contents = process.program_contents;
        }
    }
    // A memory file gives the caller a real descriptor to read, as from disk.
    UniqueFd fd(::memfd_create("pladorn-fake-file", MFD_CLOEXEC));
    if (!fd.valid()) return fd;
    // The bytes were copied out under the lock, so the memory file is written without holding it,
    // then rewound so the caller reads from the start; any failure yields an invalid descriptor.
    if (write_all(fd.get(), contents.data(), contents.size()) != 0) return UniqueFd();
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return UniqueFd();
    return fd;
}

bool FakeProcesses::runs(const ProcessInfo& process, const std::optional<FileIdentity>& file) {
    const auto it = processes_.find(process.pid);
    if (it == processes_.end()) return false;
    Process& running = it->second;
    if (!file) {
        // Without an identity the match is by path alone: a too-long process matches only a
        // listing that carries the flag and an empty path.
        if (running.path_too_long) return process.path_too_long && process.exe.empty();
        return running.exe == process.exe;
    }
    const std::optional<FileIdentity> now = executable_locked(process.pid);
    if (now && still_runs(*now, *file)) return true;
    // A pending or non-loader process is matched only against its exe file; a mapped loader also
    // matches its program or any mapped file.
    if (running.listings_until_mapped != 0) return false;
    if (!running.program_file) bind_program(running);
    if (running.program_file && still_runs(*running.program_file, *file)) return true;
    return std::any_of(running.mapped.begin(), running.mapped.end(),
                       [&](const Process::Mapped& m) { return still_runs(m.file.file, *file); });
}

SignalResult FakeProcesses::ask_to_quit(const ProcessInfo& process,
                                        const std::optional<FileIdentity>& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every request is recorded before the check, even for a pid that is gone or now runs another
    // file.
    quits_.push_back(process.pid);
    return runs(process, file) ? SignalResult::sent : SignalResult::not_running;
}

SignalResult FakeProcesses::terminate(const ProcessInfo& process,
                                      const std::optional<FileIdentity>& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    terminates_.push_back(process.pid);
    // Not running takes precedence over a set failure, and the process is removed only on success
    // while terminate_removes_ is set.
    if (!runs(process, file)) return SignalResult::not_running;
    if (terminate_fails_) return SignalResult::failed;
    if (terminate_removes_) processes_.erase(process.pid);
    return SignalResult::sent;
}

}  // namespace platform
