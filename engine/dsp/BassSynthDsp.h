#pragma once
// "bass": bass synthesiser.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class BassSynthDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -6.0f},
        {"cutoffHz", 100.0f, 8000.0f, 900.0f},
        {"resonance", 0.5f, 8.0f, 1.2f},
        {"envDecayMs", 30.0f, 2000.0f, 300.0f},
        {"sub", 0.0f, 1.0f, 0.5f},
        {"square", 0.0f, 1.0f, 0.0f},
    };

    BassSynthDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "bass"; }
    bool isInstrument() const override { return true; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
