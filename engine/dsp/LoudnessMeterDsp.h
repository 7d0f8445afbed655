#pragma once
// "loudness_meter": peak and RMS level of each processed block.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"

#include <atomic>

namespace quenlar::engine {

// Leaves the audio untouched and measures channels 0 and 1 of the latest block
// (no integration, weighting or hold). Has no parameters.
class LoudnessMeterDsp final : public DspBase {
public:
    LoudnessMeterDsp() : DspBase(nullptr, 0) {}

    const char* type() const override { return "loudness_meter"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
    // Main thread: {"peak", "rms", "peakDb", "rmsDb"} of the latest block; dB floored at -120.
    json meter() const override;

private:
    QUENLAR_DECLARE_KERNELS;

    // Written by the processing thread, read by meter on the main thread.
    std::atomic<float> peak{0.0f};
    std::atomic<float> rms{0.0f};
};

} // namespace quenlar::engine
