#pragma once
// "pad": 8-voice detuned sawtooth pad.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class PadDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -8.0f},
        {"attackMs", 1.0f, 4000.0f, 800.0f},
        {"releaseMs", 10.0f, 8000.0f, 1200.0f},
        {"cutoffHz", 200.0f, 12000.0f, 1800.0f},
        {"detune", 0.0f, 0.02f, 0.007f},
    };

    PadDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "pad"; }
    bool isInstrument() const override { return true; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
