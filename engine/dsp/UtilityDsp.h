#pragma once
// "utility": gain with polarity inversion and a mono fold-down.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"

namespace quenlar::engine {

// Gain (signed, so inverting ramps through zero), and a crossfade of the first two
// channels toward their mid signal. The gain applies to every channel.
class UtilityDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -60.0f, 24.0f, 0.0f},
        {"invertPhase", 0.0f, 1.0f, 0.0f},
        {"mono", 0.0f, 1.0f, 0.0f},
    };

    UtilityDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "utility"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;

private:
    QUENLAR_DECLARE_KERNELS;

    float gainTarget() const;
    float monoTarget() const { return param(2) >= 0.5f ? 1.0f : 0.0f; }

    Smoother gain; // signed linear gain, 15 ms
    Smoother mono; // fold-down amount 0..1, 15 ms
};

} // namespace quenlar::engine
