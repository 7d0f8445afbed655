// Real-time code: process and setKeyInput run on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/GateDsp.h"

#include "engine/dsp/KeyDetector.h"

namespace quenlar::engine {

// Reset runs last so the threshold smoother, fixed at 15 ms, snaps to the current threshold.
void GateDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    threshold.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    reset();
}

// A reset gate starts closed: from gain 0 it opens only along the attack curve once the envelope
// passes the threshold.
void GateDsp::reset() {
    envelope = 0.0f;
    gateGain = 0.0f;
    threshold.snap(dbToGain(param(ThresholdDb)));
}

// Only the pointer is kept; processBlock reads it once and clears it.
void GateDsp::setKeyInput(const float* const* channels, int numSamples) {
    keyChannels = channels;
    keyLength = numSamples;
}

QUENLAR_KERNEL_BODY void GateDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    const KeyDetector detector(keyChannels, keyLength, channels, numChannels);
    // Cleared before the early return, so even an empty block uses up the key.
    keyChannels = nullptr; // a key input serves exactly one call
    if (numSamples <= 0)
        return;
    const float thresholdTarget = dbToGain(param(ThresholdDb));
    const float attack = smoothingCoefficient(msToSeconds(std::max(param(AttackMs), 0.01f)), sampleRate);
    const float release = smoothingCoefficient(msToSeconds(std::max(param(ReleaseMs), 0.01f)), sampleRate);
    float* left = channels != nullptr && numChannels >= 1 ? channels[0] : nullptr;
    float* right = channels != nullptr && numChannels >= 2 ? channels[1] : nullptr;
    for (int i = 0; i < numSamples; ++i) {
        const float t = threshold.step(thresholdTarget);
        const float level = detector.level(i);
        // Instant rise, otherwise a fixed decay toward the level: an envelope of 1 with silence
        // gives 0.99, then 0.9801.
        envelope = flushDenormal(level > envelope ? level : std::fma(0.99f, envelope, 0.01f * level));
        const float open = envelope > t ? 1.0f : 0.0f;
        // Attack while the gain rises toward an open gate, release while it falls.
        const float coef = gateGain < open ? attack : release;
        gateGain = flushDenormal(std::fma(coef, gateGain, (1.0f - coef) * open));
        if (left != nullptr)
            left[i] *= gateGain;
        if (right != nullptr)
            right[i] *= gateGain;
    }
}

QUENLAR_DEFINE_PROCESS(GateDsp)

} // namespace quenlar::engine
