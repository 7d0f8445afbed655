#pragma once
// "saturator": normalised tanh waveshaper with dry/wet mix.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class SaturatorDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"driveDb", 0.0f, 36.0f, 6.0f},
        {"mix", 0.0f, 1.0f, 1.0f},
    };

    SaturatorDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "saturator"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
