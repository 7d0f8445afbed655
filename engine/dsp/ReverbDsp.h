#pragma once
// "reverb": comb and allpass reverberator.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class ReverbDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"roomSize", 0.0f, 1.0f, 0.5f},
        {"damping", 0.0f, 1.0f, 0.4f},
        {"mix", 0.0f, 1.0f, 0.25f},
    };

    ReverbDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "reverb"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
