#pragma once
// "phaser": four swept allpass stages with feedback.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class PhaserDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"rateHz", 0.05f, 8.0f, 0.4f},
        {"depth", 0.0f, 1.0f, 0.7f},
        {"feedback", 0.0f, 0.9f, 0.2f},
        {"mix", 0.0f, 1.0f, 0.5f},
    };

    PhaserDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "phaser"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
