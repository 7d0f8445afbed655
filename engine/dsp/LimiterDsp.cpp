// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/LimiterDsp.h"

namespace quenlar::engine {

// The ceiling smoother glides over 15 ms at this sample rate; reset then snaps it to the current
// ceiling, so the first block starts there with no glide.
void LimiterDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    ceiling.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    reset();
}

void LimiterDsp::reset() {
    gain = 1.0f;
    ceiling.snap(dbToGain(param(CeilingDb)));
}

QUENLAR_KERNEL_BODY void LimiterDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    if (numSamples <= 0)
        return;
    const float ceilingTarget = dbToGain(param(CeilingDb));
    // Read once per block, so a changed release time takes effect at the next block.
    const float release = smoothingCoefficient(msToSeconds(param(ReleaseMs)), sampleRate);
    float* left = channels != nullptr && numChannels >= 1 ? channels[0] : nullptr;
    float* right = channels != nullptr && numChannels >= 2 ? channels[1] : nullptr;
    for (int i = 0; i < numSamples; ++i) {
        const float c = ceiling.step(ceilingTarget);
        float peak = 0.0f;
        if (left != nullptr)
            peak = std::fabs(left[i]);
        if (right != nullptr)
            peak = std::max(peak, std::fabs(right[i]));
        // The gain that puts this peak exactly on the ceiling, e.g. peak 2.0 with c 0.966 gives
        // 0.483; a zero peak never divides, since 0 > c is false.
        const float required = peak * gain > c ? c / peak : 1.0f;
        // One step toward 1: with release 0.9 and gain 0.5 this gives 0.95.
        const float released = flushDenormal(std::fma(release, gain, 1.0f - release));
        // Attack is instant (a lower required gain wins at once); otherwise the gain recovers,
        // never above 1.
        gain = std::min(required < gain ? required : released, 1.0f);
        if (left != nullptr)
            left[i] = std::clamp(left[i] * gain, -c, c);
        if (right != nullptr)
            right[i] = std::clamp(right[i] * gain, -c, c);
    }
}

QUENLAR_DEFINE_PROCESS(LimiterDsp)

} // namespace quenlar::engine
