#include "platform/sound_output.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "platform/helper_reaper.h"
#include "platform/sound_command.h"

namespace platform {
namespace {

class FallbackToneOutput;

// One melody: the stream plays it while it works; from the note due when it fails, the next
// output takes over for good.
class MelodySink final : public ToneSink {
  public:
    MelodySink(FallbackToneOutput& output, std::unique_ptr<MelodyStream> stream,
               std::unique_ptr<ToneSink> next)
        : output_(output), stream_(std::move(stream)), next_(std::move(next)) {}

    bool beep(std::uint32_t frequency_hz, std::uint32_t length_ms,
              const ToneWaiter& wait) override {
        if (streaming()) return wait(std::chrono::milliseconds(length_ms));
        return next_->beep(frequency_hz, length_ms, wait);
    }

    bool rest(std::uint32_t length_ms, const ToneWaiter& wait) override {
        if (streaming()) return wait(std::chrono::milliseconds(length_ms));
        return next_->rest(length_ms, wait);
    }

    void finish(const ToneWaiter& wait) override {
        if (stream_) {
            stream_->finish(wait);
        } else {
            next_->finish(wait);
        }
    }

  private:
    // True while the stream plays the note now due; after a failure the next output takes over.
    bool streaming();

    FallbackToneOutput& output_;
    std::unique_ptr<MelodyStream> stream_;  // null once it failed, or when it never opened
    std::unique_ptr<ToneSink> next_;        // set when `stream_` is null
};

class FallbackToneOutput final : public ToneOutput {
  public:
    explicit FallbackToneOutput(ToneOutputParts parts) : parts_(std::move(parts)) {}

    std::unique_ptr<ToneSink> open(const std::vector<Tone>& melody,
                                   const ToneWaiter& wait) override {
        MelodyStreamOpening opening =
            parts_.open_stream ? parts_.open_stream(melody, wait) : MelodyStreamOpening{};
        if (opening.stopped) return nullptr;
        if (opening.stream)
            return std::make_unique<MelodySink>(*this, std::move(opening.stream), nullptr);
        return std::make_unique<MelodySink>(*this, nullptr, next_output(opening.failure));
    }

    // The PC speaker, else silent waits; the first fall to silence of this output is reported.
    std::unique_ptr<ToneSink> next_output(const std::string& why) {
        if (parts_.open_speaker) {
            if (std::unique_ptr<ToneSink> speaker = parts_.open_speaker()) return speaker;
        }
        if (!reported_.exchange(true) && parts_.report) {
            parts_.report("Warning melodies cannot sound: " +
                          (why.empty() ? std::string("no sound server") : why) +
                          "; no PC speaker. They keep their timing in silence.");
        }
        return make_silent_tone_sink();
    }

  private:
    const ToneOutputParts parts_;
    std::atomic<bool> reported_{false};  // set by the first melody that fell to silence
};

bool MelodySink::streaming() {
    if (!stream_) return false;
    if (stream_->playing()) return true;
    const std::string why = stream_->failure();
    stream_.reset();  // ends the helper before the next output starts
    next_ = output_.next_output(why);
    return false;
}

}  // namespace

std::unique_ptr<ToneOutput> make_tone_output(ToneOutputParts parts) {
    return std::make_unique<FallbackToneOutput>(std::move(parts));
}

std::unique_ptr<ToneOutput> make_system_tone_output(const std::string& key,
                                                    const std::string& registry_file,
                                                    std::function<void(const std::string&)> report,
                                                    const std::string& input_dir) {
    ToneOutputParts parts;
    // Lives as long as the output: the melody threads that use it hold it too.
    auto reaper = std::make_shared<HelperReaper>(report);
    parts.open_stream = [key, registry_file, reaper](const std::vector<Tone>& melody,
                                                     const ToneWaiter& wait) {
        return open_sound_command(key, registry_file, melody, wait, reaper);
    };
    std::string speakers = input_dir;
    if (speakers.empty()) {
        const char* named = std::getenv("PLADORN_INPUT_DIR");
        speakers = named && *named ? named : "/dev/input";
    }
    parts.open_speaker = [speakers] { return open_pc_speaker(speakers); };
    parts.report = std::move(report);
    return make_tone_output(std::move(parts));
}

}  // namespace platform
