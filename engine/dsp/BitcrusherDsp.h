#pragma once
// "bitcrusher": amplitude quantisation with sample-and-hold rate reduction.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"

namespace quenlar::engine {

// Quantises to 2^(bits - 1) steps per unit and holds every H-th input sample
// (H = rounded `downsample`) for the wet signal; the dry part is always the current
// input. Channels 0 and 1 share the hold counter.
class BitcrusherDsp final : public DspBase {
public:
    enum Param { Bits, Downsample, Mix };
    static constexpr ParamSpec kParams[] = {
        {"bits", 2.0f, 16.0f, 8.0f},
        {"downsample", 1.0f, 50.0f, 1.0f},
        {"mix", 0.0f, 1.0f, 1.0f},
    };

    BitcrusherDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "bitcrusher"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;

private:
    QUENLAR_DECLARE_KERNELS;

    float held[2] = {0.0f, 0.0f};
    int holdCounter = 0;
    Smoother mix; // 15 ms
};

} // namespace quenlar::engine
