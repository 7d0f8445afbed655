#pragma once
// "drumkit": drum kit instrument.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class DrumKitDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -6.0f},
        {"tune", -12.0f, 12.0f, 0.0f},
        {"decay", 0.5f, 2.0f, 1.0f},
    };

    DrumKitDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "drumkit"; }
    bool isInstrument() const override { return true; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
