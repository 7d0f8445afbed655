#pragma once
// "limiter": peak limiter with instant attack and no look-ahead.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"

namespace quenlar::engine {

// Drops the gain at once to keep channels 0 and 1 under the ceiling, lets it
// recover toward 1 with the release time, and clamps every output sample to the
// ceiling. One gain for both channels.
class LimiterDsp final : public DspBase {
public:
    enum Param { CeilingDb, ReleaseMs };
    static constexpr ParamSpec kParams[] = {
        {"ceilingDb", -30.0f, 0.0f, -0.3f},
        {"releaseMs", 10.0f, 1000.0f, 80.0f},
    };

    LimiterDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "limiter"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;

private:
    QUENLAR_DECLARE_KERNELS;

    float gain = 1.0f;
    Smoother ceiling; // linear, 15 ms
};

} // namespace quenlar::engine
