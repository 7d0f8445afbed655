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
    const float target = delayTarget();
    const float feedbackTarget = param(Feedback);
    const float mixTarget = param(Mix);
    for (int i = 0; i < numSamples; ++i) {
        const float delay = delaySamples.step(target);
        const float fb = feedback.step(feedbackTarget);
        const float m = mix.step(mixTarget);
        const double readPosition = static_cast<double>(length) + static_cast<double>(writeIndex) - delay;
        for (int c = 0; c < 2; ++c) {
            float* x = io.ch[c];
            if (x == nullptr)
                continue;
            float* line = lines[c].data();
            const float y = readInterpolatedNear(line, length, readPosition);
            line[writeIndex] = flushDenormal(std::fma(fb, y, x[i]));
            x[i] = std::fma(m, y, x[i]);
        }
        writeIndex = nextRingIndex(writeIndex, length);
    }
}

QUENLAR_DEFINE_PROCESS(DelayDsp)

} // namespace quenlar::engine
