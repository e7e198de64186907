#include "platform/sound_command.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/error.h"
#include "platform/helper_command.h"
#include "platform/spawn.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait for the helper looks at it and at the caller's stop.
constexpr milliseconds kSlice{10};
// A helper that closed its output is given this long to exit before it is ended.
constexpr milliseconds kExitGrace{50};
// Longer lines from the helper are cut: they end up in the log.
constexpr std::size_t kMaxLine = 300;

std::string exit_text(int status) {
    if (WIFEXITED(status))
        return "the sound helper exited with status " + std::to_string(WEXITSTATUS(status));
    return "the sound helper was ended by signal " + std::to_string(WTERMSIG(status));
}

class HelperStream final : public MelodyStream {
  public:
    HelperStream(spawned_child child, std::shared_ptr<HelperReaper> reaper,
                 const SoundCommandLimits& limits)
        : pid_(child.pid),
          input_(std::move(child.input)),
          output_(std::move(child.output)),
          reaper_(std::move(reaper)),
          limits_(limits) {}
    ~HelperStream() override { end_now(); }

    // Waits for "ready": empty when it came, else why not. `stopped` when `wait` asked to stop.
    std::string wait_ready(const ToneWaiter& wait, bool& stopped) {
        const Clock::time_point deadline = Clock::now() + limits_.ready;
        for (;;) {
            read_lines();
            if (ready_) return {};
            if (!message_.empty()) {
                end_now();
                return message_;
            }
            if (output_ended_) return ended_text();
            if (Clock::now() >= deadline) {
                end_now();
                return "the sound helper did not answer within " +
                       std::to_string(limits_.ready.count()) + " ms";
            }
            pollfd fd{output_.get(), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(kSlice.count()));
            if (!wait(milliseconds(0))) {
                end_now();
                stopped = true;
                return {};
            }
        }
    }

    // Hands the melody over, whole, and starts its time.
    void start(const std::vector<Tone>& melody) {
        Clock::time_point end = Clock::now();
        for (const Tone& tone : melody) {
            unsent_ +=
                std::to_string(tone.frequency_hz) + " " + std::to_string(tone.length_ms) + "\n";
            end += milliseconds(tone.length_ms);
            ends_.push_back(end);
        }
        flush();
    }

    bool playing() override {
        if (!failure_.empty()) return false;
        if (!flush()) return false;
        read_lines();
        if (!message_.empty()) return fail(message_);
        if (taken_ < ends_.size()) {
            if (output_ended_) return fail(ended_text());
            if (Clock::now() > ends_[taken_] + limits_.lag)
                return fail("the sound server stopped taking sound");
        }
        return true;
    }

    // A helper behind the melody's time (it started late, or waited for the processor on a
    // busy machine) plays on while the sound server takes each note within `lag` of its time,
    // as while playing; once it took the last one, what is left in the stream plays out within
    // `drain`.
    void finish(const ToneWaiter& wait) override {
        if (!failure_.empty() || pid_ < 0) return;
        std::optional<Clock::time_point> deadline;
        for (;;) {
            if (!flush()) return;
            read_lines();
            if (reap()) return;
            const Clock::time_point now = Clock::now();
            if (taken_ < ends_.size() && message_.empty() && !output_ended_) {
                if (now > ends_[taken_] + limits_.lag) break;
            } else {
                if (!deadline) deadline = now + limits_.drain;
                if (now >= *deadline) break;
            }
            if (!wait(kSlice)) break;
        }
        end_now();
    }

    std::string failure() const override { return failure_; }

  private:
    // Writes what the helper's input can take now; after the last note, ends the input. False
    // when the helper has gone (the stream has then failed).
    bool flush() {
        while (!unsent_.empty()) {
            const ssize_t sent =
                ::send(input_.get(), unsent_.data(), unsent_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // later
            if (sent <= 0) {
                // Its last line says why, when it wrote one.
                read_lines();
                return fail(!message_.empty() ? message_ : ended_text());
            }
            unsent_.erase(0, static_cast<std::size_t>(sent));
        }
        input_.close_now();  // the end of the melody
        return true;
    }

    bool fail(std::string why) {
        end_now();
        failure_ = std::move(why);
        return false;
    }

    // Takes what the helper wrote so far, without blocking.
    void read_lines() {
        if (output_ended_ || !output_.valid()) return;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(output_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) output_ended_ = true;
                break;
            }
            if (got == 0) {
                output_ended_ = true;
                break;
            }
            partial_.append(buffer, static_cast<std::size_t>(got));
            std::size_t end;
            while ((end = partial_.find('\n')) != std::string::npos) {
                take_line(partial_.substr(0, end));
                partial_.erase(0, end + 1);
            }
            if (partial_.size() > kMaxLine) {  // no line end in sight: take it as it is
                take_line(partial_);
                partial_.clear();
            }
        }
    }

    void take_line(const std::string& line) {
        if (!ready_ && line == "ready") {
            ready_ = true;
        } else if (ready_ && line == "ok") {
            ++taken_;
        } else if (message_.empty() && !line.empty()) {
            message_ = line.substr(0, kMaxLine);
        }
    }

    // Why the helper went without a word: how it exited. It is given a moment to exit.
    std::string ended_text() {
        const Clock::time_point deadline = Clock::now() + kExitGrace;
        while (!reap()) {
            if (Clock::now() >= deadline) {
                end_now();
                return "the sound helper closed its output";
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
        return exit_text(status_);
    }

    // Reaps the helper when it has exited; true then (and when it was reaped or ended before).
    bool reap() {
        if (pid_ < 0) return true;
        const std::optional<int> status = reaper_->try_reap(pid_);
        if (!status) return false;
        status_ = *status;
        pid_ = -1;
        return true;
    }

    // Ends the helper, and all it started, at once. It is reaped now or, when something holds
    // it, by the reaper whenever it goes: never waited for here.
    void end_now() {
        if (pid_ < 0) return;
        reaper_->end(pid_);
        pid_ = -1;
    }

    pid_t pid_;
    int status_ = 0;
    UniqueFd input_;
    UniqueFd output_;
    const std::shared_ptr<HelperReaper> reaper_;
    const SoundCommandLimits limits_;
    std::string partial_;        // the start of a line not yet ended
    bool ready_ = false;         // "ready" came
    bool output_ended_ = false;  // the helper's output is closed
    std::string message_;        // the first line that was not "ready" or "ok"
    std::string failure_;        // why the stream failed
    std::string unsent_;         // the melody's lines the helper's input has not taken yet
    std::vector<Clock::time_point> ends_;  // when each note should have ended
    std::size_t taken_ = 0;                // the notes the sound server took ("ok")
};

}  // namespace

MelodyStreamOpening open_sound_command(const std::string& key, const std::string& registry_file,
                                       const std::vector<Tone>& melody, const ToneWaiter& wait,
                                       const std::shared_ptr<HelperReaper>& reaper,
                                       const SoundCommandLimits& limits) {
    MelodyStreamOpening opening;
    const HelperCommand helper = read_helper_command(key, "SoundCommand", registry_file);
    switch (helper.outcome) {
        case HelperCommand::found:
            break;
        case HelperCommand::not_set:
            opening.failure = "the sound helper is not configured (registry value SoundCommand)";
            if (!helper.message.empty()) opening.failure += ": " + helper.message;
            return opening;
        case HelperCommand::not_string:
            opening.failure = "the registry value SoundCommand is not a string";
            return opening;
        case HelperCommand::not_absolute:
            opening.failure = "the sound helper " + helper.path + " is not an absolute path";
            return opening;
    }
    const std::string& command = helper.path;

    if (!reaper->wait_for_room(wait) && !wait(milliseconds(0))) {
        opening.stopped = true;
        return opening;
    }
    spawn_request request;
    request.argv = {command};
    request.env = helper_environment();
    request.connect_input = true;
    request.connect_output = true;
    // It runs as the desktop's user: none of the server's terminal or standard error for it, and
    // what it might start goes with its group.
    request.own_group = true;
    request.error_output = "/dev/null";
    std::optional<spawned_child> child;
    try {
        child = reaper->start(request);
    } catch (const std::system_error& e) {
        opening.failure = e.code().value() == ENOENT ? "the sound helper " + command + " is missing"
                                                     : "cannot start the sound helper " +
                                                           error_text(e.code().value(), command);
        return opening;
    }
    if (!child) {
        opening.failure = "two sound helpers that were ended have not gone";
        return opening;
    }
    auto stream = std::make_unique<HelperStream>(std::move(*child), reaper, limits);
    opening.failure = stream->wait_ready(wait, opening.stopped);
    if (!opening.failure.empty() || opening.stopped) return opening;
    stream->start(melody);
    opening.stream = std::move(stream);
    return opening;
}

}  // namespace platform
