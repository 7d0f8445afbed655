#pragma once
// "chorus": short delay swept by a sine LFO.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class ChorusDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"rateHz", 0.05f, 8.0f, 0.8f},
        {"depthMs", 0.5f, 15.0f, 5.0f},
        {"mix", 0.0f, 1.0f, 0.5f},
    };

    ChorusDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "chorus"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
