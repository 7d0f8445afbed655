// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/GainDsp.h"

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
    for (int i = 0; i < numSamples; ++i) {
        const float g = gain.step(target);
        for (int ch = 0; ch < numChannels; ++ch)
            if (channels[ch] != nullptr)
                channels[ch][i] *= g;
    }
}

QUENLAR_DEFINE_PROCESS(GainDsp)

} // namespace quenlar::engine
