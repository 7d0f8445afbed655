// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/EqDsp.h"

#include "engine/dsp/StereoChannels.h"

namespace quenlar::engine {

void EqDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    lowInputs.forget();
    midInputs.forget();
    highInputs.forget();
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

QUENLAR_KERNEL_BODY void EqDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    if (numSamples < 1)
        return;
    const StereoChannels io(channels, numChannels);
    // Band frequencies stay below the Nyquist frequency: past it the sections turn
    // unstable. Only sessions below about 41 kHz ever reach this limit.
    const float limit = static_cast<float>(0.49 * sampleRate);
    for (int start = 0; start < numSamples; start += kControlChunk) {
        const int end = std::min(numSamples, start + kControlChunk);
        float v[ParamCount];
        for (int p = 0; p < ParamCount; ++p)
            v[p] = smoothed[p].step(param(p));
        const float lowIn[2] = {std::min(v[LowFreq], limit), v[LowGainDb]};
        const float midIn[3] = {std::min(v[MidFreq], limit), v[MidQ], v[MidGainDb]};
        const float highIn[2] = {std::min(v[HighFreq], limit), v[HighGainDb]};
        if (lowInputs.changed(lowIn))
            low = Biquad::lowShelf(lowIn[0], lowIn[1], sampleRate);
        if (midInputs.changed(midIn))
            mid = Biquad::peaking(midIn[0], midIn[1], midIn[2], sampleRate);
        if (highInputs.changed(highIn))
            high = Biquad::highShelf(highIn[0], highIn[1], sampleRate);
        // Sections and memories in locals, so they stay in registers while the samples
        // are written (the compiler cannot tell the buffers from the members).
        const Biquad lo = low, mi = mid, hi = high;
        float* left = io.ch[0];
        float* right = io.ch[1];
        if (left != nullptr && right != nullptr) {
            // Both channels in one pass: their filter chains are independent, so they overlap.
            Biquad::State l0 = lowState[0], m0 = midState[0], h0 = highState[0];
            Biquad::State l1 = lowState[1], m1 = midState[1], h1 = highState[1];
            for (int i = start; i < end; ++i) {
                left[i] = hi.process(h0, mi.process(m0, lo.process(l0, left[i])));
                right[i] = hi.process(h1, mi.process(m1, lo.process(l1, right[i])));
            }
            lowState = {l0, l1};
            midState = {m0, m1};
            highState = {h0, h1};
        } else if (float* x = left != nullptr ? left : right; x != nullptr) {
            const int ch = left != nullptr ? 0 : 1;
            Biquad::State l = lowState[ch], m = midState[ch], h = highState[ch];
            for (int i = start; i < end; ++i)
                x[i] = hi.process(h, mi.process(m, lo.process(l, x[i])));
            lowState[ch] = l;
            midState[ch] = m;
            highState[ch] = h;
        }
    }
}

QUENLAR_DEFINE_PROCESS(EqDsp)

} // namespace quenlar::engine
