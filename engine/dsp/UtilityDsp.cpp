// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/UtilityDsp.h"

namespace quenlar::engine {

void UtilityDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    gain.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    // The mono amount uses the same 15 ms coefficient as the gain.
    mono.coefficient = gain.coefficient;
    reset();
}

void UtilityDsp::reset() {
    gain.snap(gainTarget());
    mono.snap(monoTarget());
}

float UtilityDsp::gainTarget() const {
    const float g = dbToGain(param(0));
    // Inverting negates the target, so the smoothed gain glides from 1 through 0 to -1 instead of
    // jumping.
    return param(1) >= 0.5f ? -g : g;
}

QUENLAR_KERNEL_BODY void UtilityDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    if (numSamples <= 0)
        return;
    // With no channel array, the loop only advances the smoothers.
    if (channels == nullptr)
        numChannels = 0;
    const float gTarget = gainTarget();
    const float mTarget = monoTarget();
    // Fold-down needs two channels, so a single channel gets only the gain.
    float* left = numChannels >= 2 ? channels[0] : nullptr;
    float* right = numChannels >= 2 ? channels[1] : nullptr;
    const bool stereo = left != nullptr && right != nullptr;
    for (int i = 0; i < numSamples; ++i) {
        // Both smoothers step on every sample, even without stereo, so their ramps keep time with
        // the block.
        const float g = gain.step(gTarget);
        const float m = mono.step(mTarget);
        if (stereo) {
            const float l = left[i];
            const float r = right[i];
            const float mid = (l + r) * 0.5f;
            // This is l + m * (mid - l): m = 0 leaves l unchanged and m = 1 gives mid; l = 1, r =
            // 0 and m = 1 make both channels 0.5.
            left[i] = std::fma(m, mid - l, l);
            right[i] = std::fma(m, mid - r, r);
        }
        // The gain is applied after fold-down, to every non-null channel, including any beyond the
        // first two.
        for (int ch = 0; ch < numChannels; ++ch)
            if (channels[ch] != nullptr)
                channels[ch][i] *= g;
    }
}

QUENLAR_DEFINE_PROCESS(UtilityDsp)

} // namespace quenlar::engine
