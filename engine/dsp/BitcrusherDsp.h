#pragma once
// "bitcrusher": amplitude quantisation with sample-and-hold.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class BitcrusherDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"bits", 2.0f, 16.0f, 8.0f},
        {"downsample", 1.0f, 50.0f, 1.0f},
        {"mix", 0.0f, 1.0f, 1.0f},
    };

    BitcrusherDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "bitcrusher"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
