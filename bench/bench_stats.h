// Per-operation timings for the benchmarks: each timed operation adds one sample, and the
// median and 99th percentile become benchmark counters, since a mean hides the slow passes that
// a user would notice.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

/// Collects durations in microseconds and reports their median and 99th percentile.
class samples {
  public:
    /// Reserves room for `expected` samples so that recording never allocates in a timed loop.
    explicit samples(std::size_t expected = 1 << 16) { values_.reserve(expected); }

    void add(std::chrono::steady_clock::duration d) {
        values_.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    void add_us(double us) { values_.push_back(us); }
    void append(const samples& other) {
        values_.insert(values_.end(), other.values_.begin(), other.values_.end());
    }
    std::size_t size() const { return values_.size(); }

    /// The value below which `fraction` of the samples lie (nearest rank); 0 without samples.
    double quantile(double fraction) {
        if (values_.empty()) return 0;
        std::sort(values_.begin(), values_.end());
        const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values_.size()));
        return values_[std::min(rank, values_.size() - 1)];
    }

    /// Sets the counters "<prefix>median_us" and "<prefix>p99_us" (and the sample count).
    void report(benchmark::State& state, const std::string& prefix = "") {
        state.counters[prefix + "median_us"] = quantile(0.5);
        state.counters[prefix + "p99_us"] = quantile(0.99);
        state.counters[prefix + "samples"] = static_cast<double>(values_.size());
    }

  private:
    std::vector<double> values_;
};

/// Times one call of `f` into `into`.
template <class F>
void timed(samples& into, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    into.add(std::chrono::steady_clock::now() - start);
}

}  // namespace bench
