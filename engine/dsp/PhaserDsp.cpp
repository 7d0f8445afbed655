// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/PhaserDsp.h"

#include "engine/dsp/StereoChannels.h"

namespace quenlar::engine {

void PhaserDsp::prepare(double rate, int maxBlock) {
    storeSampleRate(rate);
    const int stepEvery = maxBlock >= 2 ? maxBlock : 1;
    depth.coefficient = smoothingCoefficient(msToSeconds(60.0f), sampleRate / stepEvery);
    feedback.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    mix.coefficient = feedback.coefficient;
    reset();
}

void PhaserDsp::reset() {
    state[0] = ChannelState{};
    state[1] = ChannelState{};
    lfo.reset();
    depth.snap(param(Depth));
    feedback.snap(param(Feedback));
    mix.snap(param(Mix));
}

QUENLAR_KERNEL_BODY void PhaserDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    // The sweep moves once per call, also for a call without samples.
    const float dp = depth.step(param(Depth));
    if (numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    lfo.begin(static_cast<double>(param(RateHz)) / sampleRate);
    const double phase = lfo.cycles(0) * kTwoPi;
    float coefficient[2];
    for (int c = 0; c < 2; ++c) {
        const double s = std::sin(c == 0 ? phase : phase + kPi / 2.0);
        const double freq = std::min(0.45 * sampleRate, 350.0 * std::exp2(dp * 2.5 * std::fma(0.5, s, 0.5)));
        const float t = std::tan(static_cast<float>(freq * kPi / sampleRate));
        coefficient[c] = (t - 1.0f) / (t + 1.0f);
    }
    const float feedbackTarget = param(Feedback);
    const float mixTarget = param(Mix);
    // State and smoothers in locals, so they stay in registers while the samples are
    // written (the compiler cannot tell the buffers from the members).
    ChannelState channel[2] = {state[0], state[1]};
    Smoother feedbackNow = feedback, mixNow = mix;
    for (int i = 0; i < numSamples; ++i) {
        const float fb = feedbackNow.step(feedbackTarget);
        const float m = mixNow.step(mixTarget);
        for (int c = 0; c < 2; ++c) {
            float* x = io.ch[c];
            if (x == nullptr)
                continue;
            const float a = coefficient[c];
            ChannelState& st = channel[c];
            float y = std::fma(fb, st.memory, x[i]);
            for (float& s : st.stages) {
                const float in = y;
                y = std::fma(a, in, s);
                s = flushDenormal(std::fma(-a, y, in));
            }
            st.memory = flushDenormal(y);
            x[i] = std::fma(x[i], 1.0f - m, m * y);
        }
    }
    state[0] = channel[0];
    state[1] = channel[1];
    feedback = feedbackNow;
    mix = mixNow;
    lfo.end(numSamples);
}

QUENLAR_DEFINE_PROCESS(PhaserDsp)

} // namespace quenlar::engine
