#pragma once
// Second-order filter section after the Audio EQ Cookbook, transposed direct form II.
// Real-time safe.

#include "engine/dsp/DspMath.h"

namespace quenlar::engine {

// Normalised coefficients (divided by a0), shared by the channels that run
// through the same section. Default-constructed it passes the signal unchanged.
struct Biquad {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;

    // The two memories of one channel.
    struct State {
        float z1 = 0.0f;
        float z2 = 0.0f;
    };

    static Biquad lowPass(float freqHz, float q, double sampleRate);
    static Biquad highPass(float freqHz, float q, double sampleRate);
    // Band-pass with a constant 0 dB peak gain.
    static Biquad bandPass(float freqHz, float q, double sampleRate);
    static Biquad peaking(float freqHz, float q, float gainDb, double sampleRate);
    static Biquad lowShelf(float freqHz, float gainDb, double sampleRate);
    static Biquad highShelf(float freqHz, float gainDb, double sampleRate);

    float process(State& s, float x) const {
        const float y = std::fma(b0, x, s.z1);
        s.z1 = flushDenormal(std::fma(b1, x, -(a1 * y)) + s.z2);
        s.z2 = flushDenormal(std::fma(b2, x, -(a2 * y)));
        return y;
    }
};

} // namespace quenlar::engine
