#pragma once
// Resamples one channel chunk by chunk with a 5-point Lagrange interpolator whose
// state (position and last five inputs) carries from chunk to chunk. Output n
// is the polynomial through the five inputs around input position
// n x fromRate / toRate, evaluated there: the output keeps the input's place in
// time, and an input frame that falls on an output frame comes out unchanged.
// Input before the first frame and past the last is read as silence. The
// arithmetic is juce::LagrangeInterpolator's - the same float operations in the
// same order - so the samples are bit-identical to a fresh one that has first
// been advanced by its two frames of latency (getBaseLatency()) and then run
// over the whole channel; it only keeps its window in registers instead of a
// ring buffer. One instance per channel, used by one thread at a time (the
// asset loader's channel workers).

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
    // Input position of the next output, counted from window[2]. The window
    // starts as the five silent frames before the channel (-5 to -1), so 3.0
    // puts the first output on input 0.
    double position = 3.0;
    float window[5] = {};        // the last five inputs, oldest first
};

} // namespace quenlar::engine
