// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/GainDsp.h"

#include <algorithm>

namespace quenlar::engine {

void GainDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    gain.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    reset();
}

void GainDsp::reset() { gain.snap(dbToGain(param(0))); }

QUENLAR_KERNEL_BODY void GainDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    if (numSamples <= 0)
        return;
    if (channels == nullptr)
        numChannels = 0;
    const float target = dbToGain(param(0));
    // A chunk of gains first (the smoother is a serial recursion), then each channel
    // scaled by them in a loop that vectorises.
    constexpr int kChunk = 64;
    for (int start = 0; start < numSamples; start += kChunk) {
        const int n = std::min(numSamples - start, kChunk);
        float g[kChunk];
        for (int i = 0; i < n; ++i)
            g[i] = gain.step(target);
        for (int ch = 0; ch < numChannels; ++ch) {
            float* x = channels[ch];
            if (x == nullptr)
                continue;
            x += start;
            for (int i = 0; i < n; ++i)
                x[i] *= g[i];
        }
    }
}

QUENLAR_DEFINE_PROCESS(GainDsp)

} // namespace quenlar::engine
