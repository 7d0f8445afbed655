// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/EqDsp.h"

namespace quenlar::engine {

void EqDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    const float c = controlRateCoefficient(msToSeconds(30.0f), sampleRate);
    for (Smoother& s : smoothed)
        s.coefficient = c;
    reset();
}

void EqDsp::reset() {
    lowState = {};
    midState = {};
    highState = {};
    for (std::size_t i = 0; i < smoothed.size(); ++i)
        smoothed[i].snap(param(i));
}

void EqDsp::process(float* const* channels, int numChannels, int numSamples) {
    if (numSamples < 1)
        return;
    float* chans[2] = {nullptr, nullptr};
    if (channels != nullptr) {
        if (numChannels >= 1)
            chans[0] = channels[0];
        if (numChannels >= 2)
            chans[1] = channels[1];
    }
    // Band frequencies stay below the Nyquist frequency: past it the sections turn
    // unstable. Only sessions below about 41 kHz ever reach this limit.
    const float limit = static_cast<float>(0.49 * sampleRate);
    for (int start = 0; start < numSamples; start += kControlChunk) {
        const int end = std::min(numSamples, start + kControlChunk);
        float v[ParamCount];
        for (int p = 0; p < ParamCount; ++p)
            v[p] = smoothed[p].step(param(p));
        low = Biquad::lowShelf(std::min(v[LowFreq], limit), v[LowGainDb], sampleRate);
        mid = Biquad::peaking(std::min(v[MidFreq], limit), v[MidQ], v[MidGainDb], sampleRate);
        high = Biquad::highShelf(std::min(v[HighFreq], limit), v[HighGainDb], sampleRate);
        for (int ch = 0; ch < 2; ++ch) {
            float* x = chans[ch];
            if (x == nullptr)
                continue;
            for (int i = start; i < end; ++i)
                x[i] = high.process(highState[ch], mid.process(midState[ch], low.process(lowState[ch], x[i])));
        }
    }
}

} // namespace quenlar::engine
