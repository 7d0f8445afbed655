// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
// prepare (main thread) sizes the lines.
#include "engine/dsp/ReverbDsp.h"

#include "engine/dsp/StereoChannels.h"

#include <algorithm>

namespace quenlar::engine {

// Sizes each line to its 44100 Hz length scaled by the rate, plus one. At 48000 Hz the first left
// comb gets 1116 × 48000 / 44100 ≈ 1214.7, truncated to 1214, plus one: 1215 samples. This must
// run before processing, since empty buffers make processBlock return at once.
void ReverbDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    const double scale = sampleRate / 44100.0;
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 4; ++k)
            sets[c].combs[k].buffer.assign(static_cast<std::size_t>(scale * kCombLengths[c][k]) + 1, 0.0f);
        for (int k = 0; k < 2; ++k)
            sets[c].allpasses[k].buffer.assign(static_cast<std::size_t>(scale * kAllpassLengths[c][k]) + 1, 0.0f);
    }
    // Damping uses the same 30 ms coefficient as feedback.
    feedback.coefficient = smoothingCoefficient(msToSeconds(30.0f), sampleRate);
    damping.coefficient = feedback.coefficient;
    mix.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    // Clears the new buffers and snaps the smoothers, so the first block has no glide.
    reset();
}

void ReverbDsp::reset() {
    for (ChannelSet& set : sets) {
        for (Line& line : set.combs) {
            std::fill(line.buffer.begin(), line.buffer.end(), 0.0f);
            line.index = 0;
            line.store = 0.0f;
        }
        for (Line& line : set.allpasses) {
            std::fill(line.buffer.begin(), line.buffer.end(), 0.0f);
            line.index = 0;
        }
    }
    feedback.snap(feedbackTarget());
    damping.snap(param(Damping));
    mix.snap(param(Mix));
}

// In each comb, store = out·(1−d) + d·store, a one-pole low-pass. A larger d keeps more of the old
// store and so damps highs more. The comb writes x + store·fb. The four outputs are averaged and
// passed through the allpasses.
QUENLAR_KERNEL_BODY float ReverbDsp::processSample(ChannelSet& set, float x, float fb, float d, float m) {
    float sum = 0.0f;
    for (Line& comb : set.combs) {
        const float out = comb.buffer[comb.index];
        comb.store = flushDenormal(std::fma(out, 1.0f - d, d * comb.store));
        comb.buffer[comb.index] = flushDenormal(std::fma(comb.store, fb, x));
        sum += out;
    }
    float signal = sum * 0.25f;
    for (Line& allpass : set.allpasses) {
        const float buffered = allpass.buffer[allpass.index];
        allpass.buffer[allpass.index] = flushDenormal(signal + buffered * 0.5f);
        signal = buffered - signal;
    }
    // Indices advance only after every read and write for this sample. Each wraps at its own
    // length.
    for (Line& line : set.combs)
        line.index = (line.index + 1) % line.buffer.size();
    for (Line& line : set.allpasses)
        line.index = (line.index + 1) % line.buffer.size();
    // Mix m = 0 gives the dry x, m = 1 gives only the reverb.
    return std::fma(x, 1.0f - m, m * signal);
}

QUENLAR_KERNEL_BODY void ReverbDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    if (numSamples <= 0 || sets[0].combs[0].buffer.empty())
        return;
    const StereoChannels io(channels, numChannels);
    // RoomSize 0..1 maps to feedback 0.7..0.98; the default 0.5 gives 0.84.
    const float fbTarget = feedbackTarget();
    const float dampingTarget = param(Damping);
    const float mixTarget = param(Mix);
    // Smoothers step once per sample and are shared by both channels. An absent channel's lines do
    // not advance.
    for (int i = 0; i < numSamples; ++i) {
        const float fb = feedback.step(fbTarget);
        const float d = damping.step(dampingTarget);
        const float m = mix.step(mixTarget);
        for (int c = 0; c < 2; ++c)
            if (io.ch[c] != nullptr)
                io.ch[c][i] = processSample(sets[c], io.ch[c][i], fb, d, m);
    }
}

QUENLAR_DEFINE_PROCESS(ReverbDsp)

} // namespace quenlar::engine
