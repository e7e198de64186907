#include "platform/testing/sound_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace platform {
namespace {

std::size_t crossings(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if ((s[i - 1] < 0) != (s[i] < 0)) ++n;
    return n;
}

// The frequency of a tone from its zero crossings, leaving out its faded ends.
double tone_frequency(const std::vector<std::int16_t>& s, std::size_t first, std::size_t count,
                      unsigned rate) {
    const std::size_t margin = std::min<std::size_t>(rate / 100, count / 4);
    const std::size_t from = first + margin, to = first + count - margin;
    if (to <= from + 1) return 0;
    // Between the first and the last crossing, the crossings are half periods exactly.
    std::size_t first_cross = 0, last_cross = 0, n = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if ((s[i - 1] < 0) != (s[i] < 0)) {
            if (n == 0) first_cross = i;
            last_cross = i;
            ++n;
        }
    }
    if (n < 2) return 0;
    return (n - 1) / 2.0 * rate / static_cast<double>(last_cross - first_cross);
}

}  // namespace

std::vector<SoundSegment> sound_segments(const std::vector<std::int16_t>& samples, unsigned rate,
                                         int threshold) {
    const std::size_t window = rate / 200;  // 5 ms
    struct Window {
        bool sound;
        double rough_hz;
    };
    std::vector<Window> windows;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        int peak = 0;
        for (std::size_t i = at; i < at + window; ++i)
            peak = std::max(peak, std::abs(int{samples[i]}));
        const bool sound = peak > threshold;
        windows.push_back(
            {sound, sound ? crossings(samples, at, at + window) * rate / 2.0 / window : 0.0});
    }

    // Runs of windows: silence, or sound of about one frequency.
    std::vector<SoundSegment> runs;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const Window& now = windows[w];
        bool same = false;
        if (!runs.empty()) {
            SoundSegment& last = runs.back();
            if (!now.sound) {
                same = last.frequency_hz == 0;
            } else if (last.frequency_hz > 0) {
                same = std::abs(now.rough_hz - last.frequency_hz) <= 0.25 * last.frequency_hz;
            }
        }
        if (same) {
            runs.back().count += window;
        } else {
            // A sound run starts with its first window's rough frequency; 1 Hz marks a
            // sound window whose rough frequency is 0 (below 100 Hz in 5 ms).
            runs.push_back({w * window, window, now.sound ? std::max(now.rough_hz, 1.0) : 0.0});
        }
    }

    // Runs shorter than 15 ms join the run before them (the first joins the one after it).
    const std::size_t shortest = rate * 15 / 1000;
    std::vector<SoundSegment> merged;
    for (const SoundSegment& run : runs) {
        const bool same_kind =
            !merged.empty() && (merged.back().frequency_hz == 0) == (run.frequency_hz == 0) &&
            (run.frequency_hz == 0 || std::abs(run.frequency_hz - merged.back().frequency_hz) <=
                                          0.25 * merged.back().frequency_hz);
        if (!merged.empty() && (run.count < shortest || same_kind)) {
            merged.back().count += run.count;
        } else if (!merged.empty() && merged.back().count < shortest) {
            const std::size_t first = merged.back().first;
            merged.back() = run;
            merged.back().count += run.first - first;
            merged.back().first = first;
        } else {
            merged.push_back(run);
        }
    }
    for (SoundSegment& s : merged) {
        if (s.frequency_hz > 0) s.frequency_hz = tone_frequency(samples, s.first, s.count, rate);
    }
    return merged;
}

}  // namespace platform
