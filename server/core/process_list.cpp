#include "server/core/process_list.h"

#include <algorithm>
#include <utility>

#include "common/crc32.h"
#include "platform/ascii.h"
#include "server/core/log.h"

namespace {

// Quit requests before a process is terminated.
constexpr std::uint32_t k_quit_requests = 5;

}  // namespace

void process_list::refresh(platform::Processes& source) {
    std::optional<std::vector<platform::ProcessInfo>> fresh;
    bool failed = false;
    std::string failure;
    // A stamp means something only to the source that gave it.
    if (&source != listing_source_) listing_stamp_ = 0;
    listing_source_ = &source;
    try {
        fresh = source.list_if_changed(listing_stamp_);
    } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
        listing_stamp_ = 0;  // the next refresh compares a whole listing again
    }

    std::lock_guard<std::mutex> guard(lock_);
    if (failed) {
        // Enforcement is blind while this lasts, so say so, but not on every pass.
        if (!listing_failed_) g_log.timed_line("Process listing failed: " + failure);
        listing_failed_ = true;
        // Nothing is known to have started; the running snapshot stays for is_running.
        entries_.clear();
        return;
    }
    if (listing_failed_) g_log.timed_line("Process listing works again");
    listing_failed_ = false;

    // The source knows that the processes of the previous refresh still run: nothing started.
    if (!fresh) {
        entries_.clear();
        return;
    }
    std::vector<platform::ProcessInfo>& listed = *fresh;

    // Steady state: the same pids run the same files. Nothing started, nothing to rebuild.
    const bool unchanged =
        listed.size() == known_.size() &&
        std::equal(listed.begin(), listed.end(), known_.begin(), [](const auto& p, const auto& k) {
            return p.pid == k.first && p.exe == k.second.first;
        });
    if (unchanged) {
        entries_.clear();
        return;
    }

    std::map<pid_t, std::pair<std::string, std::string>> known;
    std::map<std::string, platform::ProcessInfo> running;
    for (platform::ProcessInfo& process : listed) {
        auto old = known_.find(process.pid);
        std::string lower = (old != known_.end() && old->second.first == process.exe)
                                ? std::move(old->second.second)
                                : platform::ascii_lower(process.exe);
        if (lower.size() > 2) running.try_emplace(lower, process);
        known.emplace(process.pid, std::make_pair(std::move(process.exe), std::move(lower)));
    }

    // Both maps are in path order: one walk keeps the identities of the paths that still run,
    // drops those of the paths that ended and reads those of the paths that started.
    entries_.clear();
    auto known_entry = running_entries_.begin();
    for (const auto& [path, process] : running) {
        while (known_entry != running_entries_.end() && known_entry->first < path)
            known_entry = running_entries_.erase(known_entry);
        if (known_entry != running_entries_.end() && known_entry->first == path) {
            ++known_entry;
            continue;
        }
        process_entry entry;
        entry.path = path;
        entry.real_path = process.exe;
        entry.size = source.file_size(process.exe);
        entries_.push_back(entry);
        running_entries_.emplace_hint(known_entry, path, std::move(entry));
    }
    running_entries_.erase(known_entry, running_entries_.end());

    // A pid that is gone must not pass its count on to a new process that reuses it.
    for (auto it = attempts_.begin(); it != attempts_.end();) {
        auto now = known.find(it->first);
        auto before = known_.find(it->first);
        const bool same = now != known.end() && before != known_.end() &&
                          now->second.first == before->second.first;
        it = same ? std::next(it) : attempts_.erase(it);
    }

    running_ = std::move(running);
    known_ = std::move(known);
}

bool process_list::is_running(const std::string& path) const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_.count(platform::ascii_lower(path)) != 0;
}

close_step process_list::close(const std::string& path, platform::Processes& source) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = running_.find(platform::ascii_lower(path));
    if (found == running_.end()) return close_step::not_running;
    const platform::ProcessInfo& process = found->second;
    std::uint32_t& count = attempts_[process.pid];
    ++count;
    if (count <= k_quit_requests) {
        // A refused or late request still counts: termination follows after five steps.
        (void)source.ask_to_quit(process);
        return close_step::quit_requested;
    }
    switch (source.terminate(process)) {
        case platform::SignalResult::sent:
            attempts_.erase(process.pid);
            return close_step::terminated;
        case platform::SignalResult::not_running:
            // It ended by itself or the pid now runs something else: nothing to end.
            attempts_.erase(process.pid);
            return close_step::not_running;
        case platform::SignalResult::failed:
            break;
    }
    return close_step::terminate_failed;
}

std::optional<std::uint32_t> process_list::file_crc(process_entry& entry) const {
    if (!entry.checksum_known) {
        entry.checksum = try_file_crc32(entry.real_path);
        entry.checksum_known = true;
    }
    return entry.checksum;
}

std::uint32_t process_list::attempt_count(pid_t pid) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = attempts_.find(pid);
    return it == attempts_.end() ? 0 : it->second;
}

std::size_t process_list::attempt_entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return attempts_.size();
}
