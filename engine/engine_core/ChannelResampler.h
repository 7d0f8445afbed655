#pragma once
// Resamples one channel chunk by chunk with a 5-point Lagrange interpolator whose
// state (position and last five inputs) carries from chunk to chunk. It computes
// exactly what juce::LagrangeInterpolator computes - the same float operations
// in the same order - so the samples are bit-identical to one run of a fresh
// juce::LagrangeInterpolator over the whole channel with input past the end read
// as silence; it only keeps its window in registers instead of a ring buffer.
// One instance per channel, used by one thread at a time (the asset loader's
// channel workers).

#include <cstdint>

namespace quenlar::engine {

class ChannelResampler {
public:
    ChannelResampler(double fromRate, double toRate);

    // Takes `count` more input samples and writes the outputs they allow, at most
    // `maxOutputs`, to `output`; returns how many it wrote. Input left over when
    // `maxOutputs` is reached is dropped (no more outputs are wanted).
    int push(const float* input, int count, float* output, std::int64_t maxOutputs);

    // Writes the last `count` outputs, reading silence once the input is used up.
    void finish(float* output, int count);

    // The most outputs a push of `count` samples can write.
    int maxOutputs(int count) const;

private:
    double ratio;                // input samples per output sample
    double position = 1.0;       // of the next output, past the newest input
    float window[5] = {};        // the last five inputs, oldest first
};

} // namespace quenlar::engine
