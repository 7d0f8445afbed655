#pragma once
// "tremolo": sine amplitude modulation.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class TremoloDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"rateHz", 0.1f, 20.0f, 5.0f},
        {"depth", 0.0f, 1.0f, 0.5f},
        {"stereoPhaseDeg", 0.0f, 180.0f, 0.0f},
    };

    TremoloDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "tremolo"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
