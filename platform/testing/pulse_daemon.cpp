/*
 * Runs one private pulseaudio in a mkdtemp folder, with a null sink and a unix socket, and records
 * that sink's monitor with parec. PulseDaemon spawns the daemon and polls its socket for up to ten
 * seconds, removing the folder on every failure. SoundRecorder starts parec with its output on a
 * pipe. A reader thread decodes the little-endian 16-bit samples and appends them to a Recording
 * under mutex_, with each read's cumulative end and arrival time. Recording turns sample indexes
 * into clock times from those arrivals, and the recorder's queries search it under the same lock.
 */
#include "platform/testing/pulse_daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/spawn.h"
#include "platform/testing/daemon_group.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Appended to the messages for a missing or failing pulseaudio.
const char* const kInstallHint =
    "; the warning melody tests need the Debian packages pulseaudio and pulseaudio-utils "
    "(scripts/test installs them)";

// Throws, naming the program, when it is not installed.
std::string find_program(const std::string& name) {
    if (std::optional<std::string> path = find_installed_program(name)) return *path;
    throw std::runtime_error(name + " is missing" + kInstallHint);
}

// Reaps the child within `timeout`; SIGKILL and a blocking reap after it.
void end_child(pid_t pid, int first_signal, std::chrono::milliseconds timeout) {
    // A pid of zero or less means there is no child, so calling this after kill_now has set pid_
    // to -1 does nothing.
    if (pid <= 0) return;
    ::kill(pid, first_signal);
    const Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        // Returns once the child is reaped, or when waitpid fails with anything but EINTR, such as
        // a child that is already gone.
        if (done == pid || (done < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    // After SIGKILL the reap blocks, retried on EINTR.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

PulseDaemon::PulseDaemon(const SoundDaemonOptions& options) {
    const std::string program = find_program("pulseaudio");
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pladorn-pulse-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    folder_ = pattern;
    socket_ = runtime_dir() + "/pulse/native";
    fs::create_directories(home());
    // The runtime folder and its pulse folder are then restricted to 0700.
    fs::create_directories(runtime_dir() + "/pulse");
    ::chmod(runtime_dir().c_str(), 0700);
    ::chmod((runtime_dir() + "/pulse").c_str(), 0700);

    spawn_request request;
    if (options.user) {
        try {
            // A throwing constructor runs no destructor, so the folder is removed here before
            // rethrowing.
            give_to_user(*options.user, {folder_, home(), runtime_dir(), runtime_dir() + "/pulse"});
            // The user prefix goes before the program. With a user, the socket module is loaded
            // without auth-anonymous.
            request.argv = as_user(*options.user);
        } catch (const std::exception&) {
            fs::remove_all(folder_);
            throw;
        }
    }
    // Scheduled as a desktop's PulseAudio is (its defaults): its sink's thread real-time, the
    // rest at a raised nice value. At normal priority, beside programs that keep every core
    // busy, it went without the processor for most of a second and cut gaps into the sound.
    // Where the user it runs as may not raise itself, it runs at normal priority.
    request.argv.insert(
        request.argv.end(),
        {program, "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
         "--system=no", "--realtime=yes", "--high-priority=yes",
         "-n",  // no default script: only the two modules below
         "--load=module-null-sink sink_name=" + std::string(sink) + " rate=48000 channels=1",
         "--load=module-native-protocol-unix socket=" + socket_ +
             (options.user ? "" : " auth-anonymous=1")});
    const char* path = std::getenv("PATH");
    // A minimal environment: PATH, falling back to "/usr/bin:/bin", plus the private home and
    // runtime folder.
    request.env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + home(),
                   "XDG_RUNTIME_DIR=" + runtime_dir()};
    const std::string log = folder_ + "/daemon.log";
    request.output = log;
    request.error_output = log;
    try {
        pid_ = spawn_child(request).pid;
    } catch (const std::system_error& e) {
        fs::remove_all(folder_);
        throw std::runtime_error(std::string("cannot start pulseaudio: ") + e.what() +
                                 kInstallHint);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (!accepts_connections(socket_)) {
        // An exited child is reaped here, which is why pid_ is cleared before end_child runs.
        const bool exited = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (exited || Clock::now() >= deadline) {
            if (exited) pid_ = -1;
            // The log is read first so the error shows why the daemon failed.
            const std::string why = read_text_file(log);
            end_child(pid_, SIGKILL, std::chrono::seconds(5));
            pid_ = -1;
            fs::remove_all(folder_);
            throw std::runtime_error("pulseaudio did not come up" +
                                     std::string(exited ? " (it exited)" : " in 10 s") + ": " +
                                     why);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PulseDaemon::~PulseDaemon() {
    // A stopped daemon would leave SIGTERM pending and end only after the five-second wait and
    // SIGKILL. Resuming first lets it end at once.
    resume();
    end_child(pid_, SIGTERM, std::chrono::seconds(5));
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

void PulseDaemon::kill_now() {
    // Also clears paused_.
    resume();
    end_child(pid_, SIGKILL, std::chrono::seconds(5));
    pid_ = -1;
}

void PulseDaemon::pause() {
    // paused_ is set only when SIGSTOP was actually sent.
    if (pid_ > 0 && !paused_ && ::kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void PulseDaemon::resume() {
    if (pid_ > 0 && paused_) ::kill(pid_, SIGCONT);
    paused_ = false;
}

namespace {

// samples / rate seconds, so rate samples give exactly one second.
Clock::duration length_of(std::size_t samples) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(samples) / Recording::rate));
}

// The read that brought `sample`; the end when none did yet.
std::vector<Recording::Chunk>::const_iterator read_holding(const Recording& recording,
                                                           std::size_t sample) {
    // chunks are ordered by their cumulative end. upper_bound finds the first chunk whose end
    // exceeds the sample. With ends {100, 250}, sample 99 maps to the first chunk, 100 to the
    // second, and 250 to the end.
    return std::upper_bound(
        recording.chunks.begin(), recording.chunks.end(), sample,
        [](std::size_t s, const Recording::Chunk& chunk) { return s < chunk.end; });
}

}  // namespace

Clock::time_point Recording::arrival_of(std::size_t sample) const {
    // With no reads yet, the time is measured from the clock's epoch.
    if (chunks.empty()) return Clock::time_point{} + length_of(sample);
    const auto holding = read_holding(*this, sample);
    if (holding != chunks.end()) return holding->arrived;
    // Past the last read, the time is extrapolated from that read's arrival. With a last end of
    // 250, sample 260 lands 11 samples' length after it.
    return chunks.back().arrived + length_of(sample + 1 - chunks.back().end);
}

Clock::time_point Recording::time_of(std::size_t sample) const {
    const auto holding = read_holding(*this, sample);
    if (holding == chunks.end()) return arrival_of(sample);
    // Each read's last sample had sounded by the time the read arrived, and the samples before
    // it, up to `sample`, sounded one after another before that. The reads of a later second
    // are left out: a sound server that repeated samples in between would make them too early.
    Clock::time_point earliest = Clock::time_point::max();
    for (auto chunk = holding; chunk != chunks.end(); ++chunk) {
        // Stops at the first chunk after a read that ended more than a second of samples past
        // `sample`.
        if (chunk != holding && std::prev(chunk)->end > sample + rate) break;
        // A chunk ending at 250 that arrived at T puts sample 200 at T minus 49 samples' length.
        // The earliest such estimate wins.
        earliest = std::min(earliest, chunk->arrived - length_of(chunk->end - 1 - sample));
    }
    return earliest;
}

std::size_t Recording::index_at(Clock::time_point time) const {
    // Binary search for the first index whose time is not before `time`. It assumes time_of does
    // not decrease with the index, and returns samples.size() when no sample is that late.
    std::size_t low = 0, high = samples.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (time_of(middle) < time) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Returns samples.size() when no sample from `from` on is louder than the threshold.
std::size_t Recording::first_sound(std::size_t from, int threshold) const {
    for (std::size_t i = from; i < samples.size(); ++i)
        if (std::abs(int{samples[i]}) > threshold) return i;
    return samples.size();
}

// Searches back from the end; nullopt when every sample is within the threshold.
std::optional<std::size_t> Recording::last_sound(int threshold) const {
    for (std::size_t i = samples.size(); i > 0; --i)
        if (std::abs(int{samples[i - 1]}) > threshold) return i - 1;
    return std::nullopt;
}

SoundRecorder::SoundRecorder(const SoundDaemon& daemon) {
    // A sound server on a busy machine may refuse the first recording a moment after it came
    // up (PipeWire's session manager that has not yet taken in the new sink: "Stream error:
    // Input/Output error" at once); one that ends without a sample is started again.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    // Each attempt starts parec and polls for the first sample or its end. An attempt that fails
    // stops the reader, kills parec and retries after 100 ms, until the shared ten-second
    // deadline.
    for (;;) {
        start_parec(daemon);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (started_) return;
                if (ended_) break;
            }
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The reader is joined before parec is killed. It sees stop_ within its 50 ms poll.
        stop_ = true;
        reader_.join();
        end_child(pid_, SIGKILL, std::chrono::seconds(5));
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Throws when no attempt delivered a sample within ten seconds.
    throw std::runtime_error("parec recorded nothing from the private sound server");
}

void SoundRecorder::start_parec(const SoundDaemon& daemon) {
    spawn_request request;
    // The sink's monitor, raw s16le mono at Recording::rate, asking for 10 ms latency.
    request.argv = {find_program("parec"),
                    "-d",
                    std::string(SoundDaemon::sink) + ".monitor",
                    "--raw",
                    "--format=s16le",
                    "--rate=" + std::to_string(Recording::rate),
                    "--channels=1",
                    "--latency-msec=10"};
    request.env = daemon.client_environment();
    const char* path = std::getenv("PATH");
    request.env.push_back("PATH=" + std::string(path ? path : "/usr/bin:/bin"));
    // parec's standard output comes back as a pipe in output_.
    request.connect_output = true;
    spawned_child child = spawn_child(request);
    pid_ = child.pid;
    output_ = std::move(child.output);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reset for a retry. Retries happen only when no sample arrived, so recording_ and total_
        // are still empty. pending_ is cleared so a stray byte from the last attempt is not
        // merged.
        ended_ = false;
    }
    stop_ = false;
    pending_.clear();
    reader_ = std::thread([this] { read_loop(); });
}

SoundRecorder::~SoundRecorder() {
    stop_ = true;
    // The reader is joined before parec is ended.
    if (reader_.joinable()) reader_.join();
    end_child(pid_, SIGTERM, std::chrono::seconds(5));
}

Recording SoundRecorder::recording() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recording_;
}

std::size_t SoundRecorder::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recording_.samples.size();
}

std::optional<std::size_t> SoundRecorder::first_sound_since(std::size_t from, int threshold) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t first = recording_.first_sound(from, threshold);
    if (first == recording_.samples.size()) return std::nullopt;
    return first;
}

std::optional<std::size_t> SoundRecorder::first_sound_after(Clock::time_point time,
                                                            int threshold) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // index_at turns the time into the first sample not earlier than it.
    const std::size_t first = recording_.first_sound(recording_.index_at(time), threshold);
    if (first == recording_.samples.size()) return std::nullopt;
    return first;
}

bool SoundRecorder::wait_until(Clock::time_point time) const {
    // The chunk that holds `time` arrives one recorder latency later.
    const Clock::time_point until = time + std::chrono::milliseconds(30);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Returns false once parec has ended, since no more samples will arrive.
            if (ended_) return false;
            // time_of at samples.size() extrapolates the next sample's expected time, so this
            // means the recording has passed `until`.
            if (started_ && recording_.time_of(recording_.samples.size()) >= until) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void SoundRecorder::read_loop() {
    char buffer[8192];
    while (!stop_) {
        pollfd fd{output_.get(), POLLIN, 0};
        // The 50 ms poll timeout lets the loop check stop_ even when no data comes.
        if (::poll(&fd, 1, 50) <= 0) continue;
        const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
        // Stamped right after the read, which is the arrival that time_of relies on.
        const Clock::time_point arrived = Clock::now();
        if (got < 0 && errno == EINTR) continue;
        // End of file or an error marks ended_, so the constructor and wait_until stop waiting.
        if (got <= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            return;
        }
        // pending_ carries an odd trailing byte into the next read. For example, 8191 bytes give
        // 4095 samples and keep 1 byte.
        pending_.append(buffer, static_cast<std::size_t>(got));
        const std::size_t count = pending_.size() / 2;
        std::vector<std::int16_t> chunk(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto low = static_cast<unsigned char>(pending_[2 * i]);
            const auto high = static_cast<unsigned char>(pending_[2 * i + 1]);
            // The low byte comes first, then the high byte, as s16le requires.
            chunk[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
        }
        pending_.erase(0, count * 2);
        if (count == 0) continue;
        // total_ is the cumulative end stored with this read's arrival time.
        total_ += count;
        std::lock_guard<std::mutex> lock(mutex_);
        recording_.samples.insert(recording_.samples.end(), chunk.begin(), chunk.end());
        recording_.chunks.push_back({total_, arrived});
        started_ = true;
    }
}

}  // namespace platform
