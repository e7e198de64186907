#include "platform/testing/fake_processes.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

void FakeProcesses::set_processes(std::vector<ProcessInfo> processes) {
    std::lock_guard<std::mutex> lock(mutex_);
    processes_.clear();
    for (auto& p : processes) processes_[p.pid] = std::move(p.exe);
}

void FakeProcesses::add_process(ProcessInfo process) {
    std::lock_guard<std::mutex> lock(mutex_);
    processes_[process.pid] = std::move(process.exe);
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

void FakeProcesses::set_file(const std::string& path, std::string contents) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = std::move(contents);
}

void FakeProcesses::remove_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.erase(path);
}

std::vector<ProcessInfo> FakeProcesses::quit_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return quits_;
}

std::vector<ProcessInfo> FakeProcesses::terminate_requests() const {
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
    if (list_fails_) throw ProcessListError("cannot list processes: listing made to fail");
    std::vector<ProcessInfo> out;
    for (const auto& [pid, exe] : processes_) out.push_back(ProcessInfo{pid, exe});
    return out;
}

bool FakeProcesses::runs(const ProcessInfo& process) const {
    const auto it = processes_.find(process.pid);
    return it != processes_.end() && it->second == process.exe;
}

SignalResult FakeProcesses::ask_to_quit(const ProcessInfo& process) {
    std::lock_guard<std::mutex> lock(mutex_);
    quits_.push_back(process);
    return runs(process) ? SignalResult::sent : SignalResult::not_running;
}

SignalResult FakeProcesses::terminate(const ProcessInfo& process) {
    std::lock_guard<std::mutex> lock(mutex_);
    terminates_.push_back(process);
    if (!runs(process)) return SignalResult::not_running;
    if (terminate_fails_) return SignalResult::failed;
    if (terminate_removes_) processes_.erase(process.pid);
    return SignalResult::sent;
}

std::optional<std::uint64_t> FakeProcesses::file_size(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second.size();
}

UniqueFd FakeProcesses::open_regular_file(const std::string& path) {
    std::string contents;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = files_.find(path);
        if (it == files_.end()) return UniqueFd();
        contents = it->second;
    }
    // A memory file gives the caller a real descriptor to read, as from disk.
    UniqueFd fd(::memfd_create("pladorn-fake-file", MFD_CLOEXEC));
    if (!fd.valid()) return fd;
    if (write_all(fd.get(), contents.data(), contents.size()) != 0) return UniqueFd();
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return UniqueFd();
    return fd;
}

}  // namespace platform
