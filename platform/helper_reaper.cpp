#include "platform/helper_reaper.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace platform {
namespace {

using std::chrono::milliseconds;

// A helper just killed is usually gone within a millisecond or two; one that is held may stay
// for hours. The thread looks again soon at first, then every 100 ms at most.
constexpr milliseconds kFirstLook{1};
constexpr milliseconds kLongestLook{100};
// How long the reaper's end waits for helpers just killed.
constexpr milliseconds kLastLook{100};
// How long a melody waits for a helper just ended to go before it takes the next output.
constexpr milliseconds kRoomWait{300};
constexpr milliseconds kRoomSlice{5};

}  // namespace

HelperReaper::HelperReaper(std::function<void(const std::string&)> report,
                           std::chrono::milliseconds stuck_after)
    : report_(std::move(report)), stuck_after_(stuck_after) {}

HelperReaper::~HelperReaper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // A helper killed a moment ago (a melody stopped by the server's own stop) is gone within
    // a millisecond or two: reaped here, so that no zombie is left. One that is held stays.
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point deadline = Clock::now() + kLastLook;
    for (;;) {
        std::vector<pid_t> ended;
        for (const auto& [pid, since] : helpers_) {
            if (since) ended.push_back(pid);
        }
        for (const pid_t pid : ended) reap_locked(pid);
        if (helpers_.empty() || Clock::now() >= deadline) break;
        std::this_thread::sleep_for(kFirstLook);
    }
}

std::optional<spawned_child> HelperReaper::start(const spawn_request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (helpers_.size() >= most_unreaped) return std::nullopt;
    spawned_child child = spawn_child(request);
    helpers_.emplace(child.pid, std::nullopt);
    return child;
}

std::optional<int> HelperReaper::try_reap(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return reap_locked(pid);
}

std::optional<int> HelperReaper::reap_locked(pid_t pid) {
    if (helpers_.find(pid) == helpers_.end()) return std::nullopt;
    // Looked at without reaping first: while its zombie stays, the group's id cannot be taken
    // by a new process, so signalling the group hits only what the helper left behind.
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return std::nullopt;  // still there
    int status = 0;
    if (rc == 0) {
        ::kill(-pid, SIGKILL);
        pid_t done;
        do {
            done = ::waitpid(pid, &status, WNOHANG);
        } while (done < 0 && errno == EINTR);
        if (done == 0) return std::nullopt;
    }
    // Reaped now, or (ECHILD) no child of ours to wait for any more: either way it is gone.
    helpers_.erase(pid);
    return status;
}

void HelperReaper::end(pid_t pid) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = helpers_.find(pid);
        if (found == helpers_.end()) return;
        // Its own group: whatever it started goes with it.
        ::kill(-pid, SIGKILL);
        if (reap_locked(pid)) return;
        found->second = Clock::now();
        look_again_soon_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

bool HelperReaper::wait_for_room(const ToneWaiter& wait) {
    for (milliseconds waited{0};; waited += kRoomSlice) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (helpers_.size() < most_unreaped) return true;
            if (waited >= kRoomWait) {
                if (!full_reported_) {
                    full_reported_ = true;
                    if (report_) {
                        report_(
                            "Two sound helpers that were ended have not gone: warning "
                            "melodies go to the PC speaker, or keep their timing in silence, "
                            "until one of them goes.");
                    }
                }
                return false;
            }
        }
        if (!wait(kRoomSlice)) return false;
    }
}

std::size_t HelperReaper::unreaped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return helpers_.size();
}

void HelperReaper::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    milliseconds look = kFirstLook;
    while (!stop_) {
        std::vector<pid_t> ended;
        for (const auto& [pid, since] : helpers_) {
            if (since) ended.push_back(pid);
        }
        if (ended.empty()) {
            wake_.wait(lock);
            look = kFirstLook;
            continue;
        }
        for (const pid_t pid : ended) {
            const Clock::time_point since = *helpers_[pid];
            if (reap_locked(pid)) continue;
            if (!stuck_reported_ && Clock::now() - since >= stuck_after_) {
                stuck_reported_ = true;
                if (report_) {
                    report_("The sound helper " + std::to_string(pid) + " did not go within " +
                            std::to_string(stuck_after_.count()) +
                            " ms of being killed (something holds it); it is reaped whenever it "
                            "goes, and melodies go on without it.");
                }
            }
        }
        wake_.wait_for(lock, look);
        look = look_again_soon_ ? kFirstLook : std::min(look * 2, kLongestLook);
        look_again_soon_ = false;
    }
}

}  // namespace platform
