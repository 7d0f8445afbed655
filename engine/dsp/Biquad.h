#pragma once
// Second-order filter section after the Audio EQ Cookbook, transposed direct form II.
// Real-time safe.

#include "engine/dsp/DspMath.h"

#include <cstring>
#include <limits>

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

// The inputs (frequency, gain, Q, mode) a section was last designed from, so a
// chunk whose smoothed inputs have not moved keeps its coefficients instead of
// designing the same ones again (a design costs a cosine, a sine and a power of
// ten). Owned by the processor; touched by its processing thread and prepare.
template <int N>
struct DesignInputs {
    float last[N];

    DesignInputs() { forget(); }
    // The next design always runs (after prepare: the sample rate may have changed).
    void forget() {
        for (float& v : last)
            v = std::numeric_limits<float>::quiet_NaN();
    }
    // True, remembering `now`, when it differs from the last inputs bit for bit.
    bool changed(const float (&now)[N]) {
        if (std::memcmp(now, last, sizeof last) == 0)
            return false;
        std::memcpy(last, now, sizeof last);
        return true;
    }
};

} // namespace quenlar::engine
