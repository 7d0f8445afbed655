#pragma once
// Formulas shared by the built-in processors: time constants, smoothing
// coefficients, decibels, denormal flushing, note frequencies and delay-line reads.
// Real-time safe: no allocation, no locks.
//
// Arithmetic is single precision unless a function says double. Wherever a
// formula has the shape a*b + c it is computed as one fused multiply-add
// (std::fma), and the library is built with -ffp-contract=off so that nothing
// else is fused: results are the same bit for bit on every compiler and machine.

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quenlar::engine {

inline constexpr double kTwoPi = 6.283185307179586476925286766559;
inline constexpr double kPi = 3.1415926535897932384626433832795;

// Control-rate values (filter coefficients, drive) are recomputed once per chunk of this many samples.
inline constexpr int kControlChunk = 32;

// A time constant of ms milliseconds in seconds, as the float product ms * 0.001.
inline float msToSeconds(float ms) { return ms * 0.001f; }

// One-pole coefficient for a time constant of `seconds` at `rate` steps per second:
// expf(-1 / (float(rate) * seconds)).
inline float smoothingCoefficient(float seconds, double rate) {
    return std::exp(-1.0f / (static_cast<float>(rate) * seconds));
}

// Coefficient of a smoother that steps once per 32-sample chunk.
inline float controlRateCoefficient(float seconds, double sampleRate) {
    return smoothingCoefficient(seconds, sampleRate * 0.03125);
}

// Samples until a level of 1 multiplied by `factor` (below 1) once per sample
// falls below `floor`, with room for the float rounding of those products (3 %
// and 64 samples): the length of an exponential release whose voice ends
// below that level. Control side (the offline note chase).
inline long long decaySamples(float factor, float floor) {
    if (!(factor > 0.0f) || !(factor < 1.0f))
        return 0;
    const double steps = std::ceil(std::log(static_cast<double>(floor)) / std::log(static_cast<double>(factor)));
    return static_cast<long long>(std::min(steps * 1.03, 9.0e15)) + 64;
}

// Values whose magnitude is below 1e-20 are stored as 0, so recursive state
// never decays into denormals.
inline float flushDenormal(float x) { return std::fabs(x) < 1e-20f ? 0.0f : x; }

inline float dbToGain(float db) { return ::exp10f(db / 20.0f); }
inline float gainToDb(float gain) { return 20.0f * std::log10(std::max(gain, 1e-6f)); }

// Equal-tempered frequency of a MIDI note, note 69 = 440 Hz (double precision).
inline double noteFrequency(int note) { return 440.0 * std::exp2((note - 69) / 12.0); }

// Velocity 1..127 as a level 0..1.
inline float velocityLevel(int velocity) { return static_cast<float>(velocity) / 127.0f; }

// Linear interpolation on a ring of n entries at a (possibly fractional) position p.
inline float readInterpolated(const float* ring, std::size_t n, double p) {
    const double whole = std::floor(p);
    const std::size_t i0 = static_cast<std::size_t>(whole) % n;
    const std::size_t i1 = (i0 + 1) % n;
    const float frac = static_cast<float>(p - whole);
    return std::fma(ring[i0], 1.0f - frac, ring[i1] * frac);
}

// The same read, the same result, for positions a delay line reading behind its
// write index gives (0 <= p < 2n): the ring index wraps by one subtraction
// instead of an integer division. Other positions fall back to the division.
inline float readInterpolatedNear(const float* ring, std::size_t n, double p) {
    const double whole = std::floor(p);
    std::size_t i0 = static_cast<std::size_t>(whole);
    if (i0 >= n) {
        i0 -= n;
        if (i0 >= n)
            i0 %= n;
    }
    const std::size_t i1 = i0 + 1 == n ? 0 : i0 + 1;
    const float frac = static_cast<float>(p - whole);
    return std::fma(ring[i0], 1.0f - frac, ring[i1] * frac);
}

// index + 1 on a ring of n entries, for index < n.
inline std::size_t nextRingIndex(std::size_t index, std::size_t n) { return index + 1 == n ? 0 : index + 1; }

} // namespace quenlar::engine
