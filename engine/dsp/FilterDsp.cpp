// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/FilterDsp.h"

#include "engine/dsp/StereoChannels.h"

namespace quenlar::engine {

namespace {

// The section for a rounded mode: 1 high-pass, 2 band-pass, anything else low-pass.
Biquad design(float mode, float f, float q, double sampleRate) {
    if (mode == 1.0f)
        return Biquad::highPass(f, q, sampleRate);
    if (mode == 2.0f)
        return Biquad::bandPass(f, q, sampleRate);
    return Biquad::lowPass(f, q, sampleRate);
}

} // namespace

void FilterDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    designedFrom.forget();
    cutoff.coefficient = controlRateCoefficient(msToSeconds(30.0f), sampleRate);
    resonance.coefficient = cutoff.coefficient;
    reset();
}

void FilterDsp::reset() {
    state = {};
    cutoff.snap(param(CutoffHz));
    resonance.snap(param(Resonance));
}

QUENLAR_KERNEL_BODY void FilterDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    if (numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    const float nyquistLimit = static_cast<float>(0.45 * sampleRate);
    for (int start = 0; start < numSamples; start += kControlChunk) {
        const int end = std::min(numSamples, start + kControlChunk);
        const float f = std::min(cutoff.step(param(CutoffHz)), nyquistLimit);
        const float q = resonance.step(param(Resonance));
        const float mode = std::round(param(Mode));
        const float inputs[3] = {mode, f, q};
        if (designedFrom.changed(inputs))
            section = design(mode, f, q, sampleRate);
        // The section and its memories in locals, so they stay in registers while the
        // samples are written (the compiler cannot tell the buffers from the members).
        const Biquad b = section;
        float* left = io.ch[0];
        float* right = io.ch[1];
        if (left != nullptr && right != nullptr) {
            // Both channels in one pass: their recursions are independent, so they overlap.
            Biquad::State l = state[0], r = state[1];
            for (int i = start; i < end; ++i) {
                left[i] = b.process(l, left[i]);
                right[i] = b.process(r, right[i]);
            }
            state[0] = l;
            state[1] = r;
        } else if (float* x = left != nullptr ? left : right; x != nullptr) {
            const int ch = left != nullptr ? 0 : 1;
            Biquad::State s = state[ch];
            for (int i = start; i < end; ++i)
                x[i] = b.process(s, x[i]);
            state[ch] = s;
        }
    }
}

QUENLAR_DEFINE_PROCESS(FilterDsp)

} // namespace quenlar::engine
