#pragma once
// Test signals and a one-call measurement for the analyzer tests.

#include "engine/analyzer/Measurer.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

namespace quenlar::engine::signals {

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

// A stereo signal: frame index -> (left, right).
using StereoSignal = std::function<std::pair<double, double>(std::int64_t)>;

// Pushes `frames` frames as the mixer delivers them (32-bit floats), finishes
// and returns the metrics.
inline MixMetrics measure(double fs, std::int64_t frames, const StereoSignal& signal) {
    Measurer m(fs);
    for (std::int64_t i = 0; i < frames; ++i) {
        const auto [l, r] = signal(i);
        m.push(static_cast<float>(l), static_cast<float>(r));
    }
    m.finish();
    return m.metrics();
}

inline double sine(double amplitude, double hz, double fs, std::int64_t i, double phase = 0.0) {
    return amplitude * std::sin(kTwoPi * hz * static_cast<double>(i) / fs + phase);
}

// Uniform white noise in [-amplitude, amplitude), reproducible from its seed.
inline std::vector<double> whiteNoise(std::size_t frames, double amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    std::vector<double> out(frames);
    for (double& x : out)
        x = dist(rng);
    return out;
}

// Pink noise (-3 dB per octave) from white noise through Paul Kellet's
// economy filter, scaled to the given peak-free level.
inline std::vector<double> pinkNoise(std::size_t frames, double gain, unsigned seed) {
    const std::vector<double> white = whiteNoise(frames, 1.0, seed);
    std::vector<double> out(frames);
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double w = white[i];
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        out[i] = gain * (b0 + b1 + b2 + w * 0.1848);
    }
    return out;
}

} // namespace quenlar::engine::signals

namespace quenlar::engine {
// The rate the analyzer tests measure at.
inline constexpr double kFs = 48000.0;
} // namespace quenlar::engine
