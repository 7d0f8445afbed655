#pragma once
// "delay": feedback echo of up to 2 s per channel.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class DelayDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"timeMs", 1.0f, 2000.0f, 350.0f},
        {"feedback", 0.0f, 0.95f, 0.35f},
        {"mix", 0.0f, 1.0f, 0.3f},
    };

    DelayDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "delay"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
