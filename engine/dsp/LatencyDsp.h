#pragma once
// "latency": whole-sample delay that reports its latency.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class LatencyDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"samples", 0.0f, 8192.0f, 0.0f},
    };

    LatencyDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "latency"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
};

} // namespace quenlar::engine
