// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
// prepare (main thread) sizes the lines.
#include "engine/dsp/ChorusDsp.h"

#include "engine/dsp/SineBlock.h"
#include "engine/dsp/StereoChannels.h"

#include <algorithm>

namespace quenlar::engine {

void ChorusDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    length = static_cast<std::size_t>(sampleRate * 0.05) + 8;
    for (auto& line : lines)
        line.assign(length, 0.0f);
    depth.coefficient = smoothingCoefficient(msToSeconds(30.0f), sampleRate);
    mix.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    reset();
}

void ChorusDsp::reset() {
    for (auto& line : lines)
        std::fill(line.begin(), line.end(), 0.0f);
    writeIndex = 0;
    lfo.reset();
    depth.snap(param(DepthMs));
    mix.snap(param(Mix));
}

QUENLAR_KERNEL_BODY void ChorusDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    if (length == 0 || numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    // Smoothers and write index in locals, so they stay in registers while the samples
    // are written (the compiler cannot tell the buffers from the members).
    Smoother depthNow = depth, mixNow = mix;
    std::size_t w = writeIndex;
    lfo.begin(static_cast<double>(param(RateHz)) / sampleRate);
    const float depthTarget = param(DepthMs);
    const float mixTarget = param(Mix);
    const double maxDelay = static_cast<double>(length - 2);
    constexpr int kChunk = 64;
    for (int start = 0; start < numSamples; start += kChunk) {
        const int n = std::min(numSamples - start, kChunk);
        // The LFO of both channels for the chunk: phases first, then their sines in one vector pass.
        double sines[2 * kChunk];
        for (int i = 0; i < n; ++i) {
            const double phase = lfo.cycles(start + i) * kTwoPi;
            sines[i] = phase;
            sines[n + i] = phase + kPi / 2.0;
        }
        if (io.any())
            sineBlock(sines, sines, 2 * n);
        for (int i = 0; i < n; ++i) {
            const float dep = depthNow.step(depthTarget);
            const float m = mixNow.step(mixTarget);
            const double half = dep * 0.5f;
            for (int c = 0; c < 2; ++c) {
                float* x = io.ch[c];
                if (x == nullptr)
                    continue;
                float* line = lines[c].data();
                float& sample = x[start + i];
                line[w] = sample;
                const double delay = std::min(sampleRate * (1.0 + half * (sines[c * n + i] + 1.0)) * 0.001, maxDelay);
                const double readPosition = static_cast<double>(length) + static_cast<double>(w) - delay;
                const float y = readInterpolatedNear(line, length, readPosition);
                sample = std::fma(sample, 1.0f - m, m * y);
            }
            w = nextRingIndex(w, length);
        }
    }
    depth = depthNow;
    mix = mixNow;
    writeIndex = w;
    lfo.end(numSamples);
}

QUENLAR_DEFINE_PROCESS(ChorusDsp)

} // namespace quenlar::engine
