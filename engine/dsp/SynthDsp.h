#pragma once
// "synth": 16-voice sine instrument.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class SynthDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -6.0f},
        {"attackMs", 1.0f, 200.0f, 5.0f},
        {"releaseMs", 5.0f, 2000.0f, 80.0f},
    };

    SynthDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "synth"; }
    bool isInstrument() const override { return true; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
