// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
// prepare (main thread) sizes the lines.
#include "engine/dsp/DelayDsp.h"

#include "engine/dsp/StereoChannels.h"

#include <algorithm>

namespace quenlar::engine {

void DelayDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    length = static_cast<std::size_t>(sampleRate * 2.2) + 8;
    for (auto& line : lines)
        line.allocate(length);
    writeIndex = 0;
    delaySamples.coefficient = smoothingCoefficient(msToSeconds(80.0f), sampleRate);
    feedback.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    mix.coefficient = feedback.coefficient;
    delaySamples.snap(delayTarget());
    feedback.snap(param(Feedback));
    mix.snap(param(Mix));
}

float DelayDsp::delayTarget() const {
    return std::min(param(TimeMs) * 0.001f * static_cast<float>(sampleRate), static_cast<float>(length - 2));
}

void DelayDsp::reset() {
    for (auto& line : lines)
        line.clear();
    writeIndex = 0;
    delaySamples.snap(delayTarget());
    feedback.snap(param(Feedback));
    mix.snap(param(Mix));
}

QUENLAR_KERNEL_BODY void DelayDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    if (length == 0 || numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    // Smoothers and write index in locals, so they stay in registers while the samples
    // are written (the compiler cannot tell the buffers from the members).
    Smoother delaySamplesNow = delaySamples, feedbackNow = feedback, mixNow = mix;
    std::size_t w = writeIndex;
    const float target = delayTarget();
    const float feedbackTarget = param(Feedback);
    const float mixTarget = param(Mix);
    for (int i = 0; i < numSamples; ++i) {
        const float delay = delaySamplesNow.step(target);
        const float fb = feedbackNow.step(feedbackTarget);
        const float m = mixNow.step(mixTarget);
        const double readPosition = static_cast<double>(length) + static_cast<double>(w) - delay;
        for (int c = 0; c < 2; ++c) {
            float* x = io.ch[c];
            if (x == nullptr)
                continue;
            float* line = lines[c].data();
            const float y = readInterpolatedNear(line, length, readPosition);
            line[w] = flushDenormal(std::fma(fb, y, x[i]));
            x[i] = std::fma(m, y, x[i]);
        }
        w = nextRingIndex(w, length);
    }
    delaySamples = delaySamplesNow;
    feedback = feedbackNow;
    mix = mixNow;
    writeIndex = w;
}

QUENLAR_DEFINE_PROCESS(DelayDsp)

} // namespace quenlar::engine
