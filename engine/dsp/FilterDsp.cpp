// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/FilterDsp.h"

namespace quenlar::engine {

void FilterDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    cutoff.coefficient = controlRateCoefficient(msToSeconds(30.0f), sampleRate);
    resonance.coefficient = cutoff.coefficient;
    reset();
}

void FilterDsp::reset() {
    state = {};
    cutoff.snap(param(CutoffHz));
    resonance.snap(param(Resonance));
}

void FilterDsp::process(float* const* channels, int numChannels, int numSamples) {
    if (numSamples <= 0)
        return;
    float* chans[2] = {nullptr, nullptr};
    if (channels != nullptr) {
        if (numChannels >= 1)
            chans[0] = channels[0];
        if (numChannels >= 2)
            chans[1] = channels[1];
    }
    const float nyquistLimit = static_cast<float>(0.45 * sampleRate);
    for (int start = 0; start < numSamples; start += kControlChunk) {
        const int end = std::min(numSamples, start + kControlChunk);
        const float f = std::min(cutoff.step(param(CutoffHz)), nyquistLimit);
        const float q = resonance.step(param(Resonance));
        const float mode = std::round(param(Mode));
        if (mode == 1.0f)
            section = Biquad::highPass(f, q, sampleRate);
        else if (mode == 2.0f)
            section = Biquad::bandPass(f, q, sampleRate);
        else
            section = Biquad::lowPass(f, q, sampleRate);
        for (int ch = 0; ch < 2; ++ch) {
            float* x = chans[ch];
            if (x == nullptr)
                continue;
            for (int i = start; i < end; ++i)
                x[i] = section.process(state[ch], x[i]);
        }
    }
}

} // namespace quenlar::engine
