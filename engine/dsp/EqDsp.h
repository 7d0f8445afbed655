#pragma once
// "eq": three-band equaliser (low shelf, peaking band, high shelf in series).

#include "engine/dsp/Biquad.h"
#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"

#include <array>

namespace quenlar::engine {

// Coefficients follow the parameters once per 32-sample chunk, through 30 ms
// control-rate smoothers. Channels 0 and 1, each with its own filter memories.
class EqDsp final : public DspBase {
public:
    enum Param { LowGainDb, LowFreq, MidGainDb, MidFreq, MidQ, HighGainDb, HighFreq, ParamCount };
    static constexpr ParamSpec kParams[] = {
        {"lowGainDb", -24.0f, 24.0f, 0.0f}, {"lowFreq", 20.0f, 1000.0f, 120.0f},
        {"midGainDb", -24.0f, 24.0f, 0.0f}, {"midFreq", 100.0f, 10000.0f, 1000.0f},
        {"midQ", 0.2f, 8.0f, 0.9f},         {"highGainDb", -24.0f, 24.0f, 0.0f},
        {"highFreq", 1000.0f, 20000.0f, 8000.0f},
    };

    EqDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "eq"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;

private:
    QUENLAR_DECLARE_KERNELS;

    std::array<Smoother, ParamCount> smoothed;
    Biquad low, mid, high;                  // pass-through until first computed
    DesignInputs<2> lowInputs, highInputs;  // frequency, gain
    DesignInputs<3> midInputs;              // frequency, Q, gain
    std::array<Biquad::State, 2> lowState, midState, highState; // per channel
};

} // namespace quenlar::engine
