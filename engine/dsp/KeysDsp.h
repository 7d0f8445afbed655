#pragma once
// "keys": 16-voice FM electric piano.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class KeysDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -6.0f},
        {"brightness", 0.2f, 4.0f, 1.6f},
        {"decayMs", 100.0f, 4000.0f, 1200.0f},
        {"releaseMs", 5.0f, 2000.0f, 150.0f},
    };

    KeysDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "keys"; }
    bool isInstrument() const override { return true; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
