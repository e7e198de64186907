/*
 * Finds a Linux input event device that can play tones and wraps it as a tone sink, or offers a
 * sink that only waits. open_pc_speaker scans the directory with find_tone_device, which keeps the
 * first writable event device whose capability bits include the tone sound and hands its
 * descriptor to LinuxToneSink, which owns and closes it. Each beep starts a tone with a sound
 * event, waits through the caller's waiter, then writes a zero-frequency event to stop it.
 */
#include "platform/beep.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace platform {
namespace {

// Frequencies outside this band count as unplayable, and beep turns them into a silent wait.
constexpr std::uint32_t kMinToneHz = 20;
constexpr std::uint32_t kMaxToneHz = 32767;

// Reads bit `bit` of a bitmap as EVIOCGBIT fills it; for bit 10 that is byte 1, shifted by 2.
bool test_bit(const unsigned char* bits, unsigned bit) {
    return (bits[bit / 8] >> (bit % 8)) & 1;
}

// Opens the first event device that reports the tone capability, or returns -1.
int find_tone_device(const std::string& input_dir) {
    DIR* dir = ::opendir(input_dir.c_str());
    if (dir == nullptr) return -1;
    int found = -1;
    while (found < 0) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (std::strncmp(entry->d_name, "event", 5) != 0) continue;
        const std::string path = input_dir + "/" + entry->d_name;
        int fd;
        do {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) continue;
        // Sized for bits 0 through EV_MAX: the +8 rounds a partial last byte up.
        unsigned char types[(EV_MAX + 8) / 8] = {};
        unsigned char sounds[(SND_MAX + 8) / 8] = {};
        // Asks for the sound bitmap only once EV_SND is set; a device that fails either check is
        // closed and the scan moves on.
        if (::ioctl(fd, EVIOCGBIT(0, sizeof(types)), types) >= 0 && test_bit(types, EV_SND) &&
            ::ioctl(fd, EVIOCGBIT(EV_SND, sizeof(sounds)), sounds) >= 0 &&
            test_bit(sounds, SND_TONE)) {
            found = fd;
        } else {
            ::close(fd);
        }
    }
    ::closedir(dir);
    return found;
}

class SilentToneSink final : public ToneSink {
  public:
    bool beep(std::uint32_t, std::uint32_t length_ms, const ToneWaiter& wait) override {
        return wait(std::chrono::milliseconds(length_ms));
    }
};

// The PC speaker as the kernel's input layer offers it: writing a tone event with a frequency
// starts the tone, a tone event with 0 ends it.
class LinuxToneSink final : public ToneSink {
  public:
    explicit LinuxToneSink(int fd) : fd_(fd) {}
    ~LinuxToneSink() override {
        // Writes a zero tone first, so the speaker never keeps sounding after the sink is gone.
        set_tone(0);
        ::close(fd_);
    }

    bool beep(std::uint32_t frequency_hz, std::uint32_t length_ms,
              const ToneWaiter& wait) override {
        const bool playable = frequency_hz >= kMinToneHz && frequency_hz <= kMaxToneHz;
        // A device that refuses the write leaves a silent wait, so the melody keeps its timing.
        const bool sounding = playable && length_ms > 0 && set_tone(frequency_hz);
        const bool completed = wait(std::chrono::milliseconds(length_ms));
        if (sounding) set_tone(0);
        return completed;
    }

  private:
    bool set_tone(std::uint32_t frequency_hz) {
        input_event event;
        std::memset(&event, 0, sizeof(event));
        event.type = EV_SND;
        event.code = SND_TONE;
        event.value = static_cast<std::int32_t>(frequency_hz);
        ssize_t n;
        do {
            n = ::write(fd_, &event, sizeof(event));
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(sizeof(event));
    }

    const int fd_;
};

}  // namespace

std::unique_ptr<ToneSink> open_pc_speaker(const std::string& input_dir) {
    const int fd = find_tone_device(input_dir);
    if (fd < 0) return nullptr;
    return std::make_unique<LinuxToneSink>(fd);
}

std::unique_ptr<ToneSink> make_silent_tone_sink() {
    return std::make_unique<SilentToneSink>();
}

bool sleep_waiter(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
    return true;
}

}  // namespace platform
