#pragma once
// "gain": scales every channel by a smoothed gain in dB.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"

namespace quenlar::engine {

// Level control; the only processors that touch channels beyond the second are this and UtilityDsp.
class GainDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {{"gainDb", -60.0f, 24.0f, 0.0f}};

    GainDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "gain"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;

private:
    QUENLAR_DECLARE_KERNELS;

    Smoother gain; // linear gain, 15 ms
};

} // namespace quenlar::engine
