// The samples of one note, as the sound helper plays it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sound_helper {

/// Samples per second of the helper's stream (signed 16-bit, one channel).
inline constexpr unsigned sample_rate = 48000;

/// The peak of a tone: about -10 dBFS, loud enough to hear and well below full scale.
inline constexpr double tone_peak = 10362.0;

/// The longest fade at each end of a tone; a short note fades over a quarter of its length.
inline constexpr unsigned fade_ms = 5;

/// Frequencies outside this range are played as silence (inaudible, or above what the sample
/// rate can carry).
inline constexpr std::uint32_t lowest_tone_hz = 20;
inline constexpr std::uint32_t highest_tone_hz = 20000;

/// One note: a sine of its frequency for its length, faded in and out linearly so that it
/// starts and ends without a click; 0 Hz is a silence. Hands out its samples in blocks.
class note_samples {
  public:
    note_samples(std::uint32_t frequency_hz, std::uint32_t length_ms);

    /// How many samples the note has in all.
    std::size_t total() const { return total_; }

    /// Writes up to `room` of the next samples to `out`; returns how many (0 at the end).
    std::size_t next(std::int16_t* out, std::size_t room);

  private:
    double step_;  // phase advance per sample, in radians; 0 for a silence
    std::size_t total_;
    std::size_t fade_;
    std::size_t done_ = 0;
};

}  // namespace sound_helper
