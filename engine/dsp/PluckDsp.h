#pragma once
// "pluck": plucked-string instrument.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class PluckDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -6.0f},
        {"damp", 0.9f, 0.999f, 0.995f},
        {"brightness", 500.0f, 12000.0f, 4000.0f},
    };

    PluckDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "pluck"; }
    bool isInstrument() const override { return true; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
