#pragma once
// "loudness_meter": peak and RMS meter of each block.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class LoudnessMeterDsp final : public DspBase {
public:
    LoudnessMeterDsp() : DspBase(nullptr, 0) {}

    const char* type() const override { return "loudness_meter"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
