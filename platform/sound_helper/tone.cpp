/*
 * Produces one note as 16-bit sine samples, a block per call to next, with a linear fade in and
 * out.
 */
#include "platform/sound_helper/tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sound_helper {

// A frequency outside the tone range gives step_ 0, which is silence. The fade lasts fade_ms but
// never more than a quarter of the note, so a 20 ms note fades over 5 ms at most.
note_samples::note_samples(std::uint32_t frequency_hz, std::uint32_t length_ms)
    : step_(frequency_hz >= lowest_tone_hz && frequency_hz <= highest_tone_hz
                ? 2 * std::numbers::pi * frequency_hz / sample_rate
                : 0.0),
      total_(static_cast<std::size_t>(length_ms) * sample_rate / 1000),
      fade_(std::min<std::size_t>(std::size_t{fade_ms} * sample_rate / 1000, total_ / 4)) {}

// Carries on from done_, so blocks join without a jump in phase. It returns 0 once all total_
// samples are out.
std::size_t note_samples::next(std::int16_t* out, std::size_t room) {
    const std::size_t count = std::min(room, total_ - done_);
    for (std::size_t k = 0; k < count; ++k, ++done_) {
        if (step_ == 0.0) {
            out[k] = 0;
            continue;
        }
        // Measured from the middle of the sample, so both ends start at nearly zero.
        const double from_start = static_cast<double>(done_) + 0.5;
        const double to_end = static_cast<double>(total_ - done_) - 0.5;
        const double envelope =
            fade_ == 0 ? 1.0 : std::min({1.0, from_start / fade_, to_end / fade_});
        out[k] = static_cast<std::int16_t>(
            std::lround(tone_peak * envelope * std::sin(step_ * static_cast<double>(done_))));
    }
    return count;
}

}  // namespace sound_helper
