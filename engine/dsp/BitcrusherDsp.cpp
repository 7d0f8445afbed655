// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/BitcrusherDsp.h"

#include "engine/dsp/StereoChannels.h"

namespace quenlar::engine {

// The mix smoother gets its coefficient for the new rate before reset snaps it to the current
// value.
void BitcrusherDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    mix.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    reset();
}

void BitcrusherDsp::reset() {
    // With the counter at zero, the first sample processed after reset is captured.
    held[0] = held[1] = 0.0f;
    holdCounter = 0;
    mix.snap(param(Mix));
}

QUENLAR_KERNEL_BODY void BitcrusherDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    if (numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    // 8 bits gives 128 steps per unit, so an input of 0.3 becomes round(38.4) = 38, which is
    // 0.296875.
    const float steps = std::exp2(std::round(param(Bits)) - 1.0f);
    const float roundedHold = std::round(param(Downsample));
    // A rounded downsample below 2 means a hold length of 1, so every sample is captured.
    const int holdLength = roundedHold >= 2.0f ? static_cast<int>(roundedHold) : 1;
    const float mixTarget = param(Mix);
    for (int i = 0; i < numSamples; ++i) {
        const float m = mix.step(mixTarget);
        for (int c = 0; c < 2; ++c) {
            float* x = io.ch[c];
            if (x == nullptr)
                continue;
            if (holdCounter == 0)
                held[c] = x[i];
            const float quantised = std::round(steps * held[c]);
            x[i] = std::fma(1.0f - m, x[i], m * quantised / steps);
        }
        // The counter carries across blocks, so a hold period can span a block boundary.
        holdCounter = (holdCounter + 1) % holdLength;
    }
}

QUENLAR_DEFINE_PROCESS(BitcrusherDsp)

} // namespace quenlar::engine
