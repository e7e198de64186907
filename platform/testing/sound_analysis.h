// Reading a recording as notes: stretches of one tone and stretches of silence. Linked only
// into tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

/// One stretch of a recording: a tone of about `frequency_hz`, or a silence (0 Hz).
struct SoundSegment {
    std::size_t first = 0;    // its first sample
    std::size_t count = 0;    // its length in samples
    double frequency_hz = 0;  // 0 for a silence
};

/// Cuts `samples` (one channel, `rate` per second) into tones and silences, in order. It looks at
/// 5 ms windows: a window whose peak is above `threshold` holds sound, and its zero crossings
/// give a rough frequency; neighbouring sound windows of about the same frequency (within a
/// quarter) make one tone, whose frequency is then counted over its whole middle. Stretches
/// shorter than 15 ms (the windows where one tone turns into the next) join their neighbours.
std::vector<SoundSegment> sound_segments(const std::vector<std::int16_t>& samples, unsigned rate,
                                         int threshold = 300);

}  // namespace platform
