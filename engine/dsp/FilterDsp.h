#pragma once
// "filter": resonant low-pass, high-pass or band-pass.

#include "engine/dsp/Biquad.h"
#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"

#include <array>

namespace quenlar::engine {

// One biquad, recomputed once per 32-sample chunk from the control-rate smoothed
// cutoff and resonance; the mode is read per chunk (rounded: 1 high-pass,
// 2 band-pass, anything else low-pass). Channels 0 and 1.
class FilterDsp final : public DspBase {
public:
    enum Param { Mode, CutoffHz, Resonance };
    static constexpr ParamSpec kParams[] = {
        {"mode", 0.0f, 2.0f, 0.0f},
        {"cutoffHz", 20.0f, 20000.0f, 1000.0f},
        {"resonance", 0.5f, 10.0f, 0.7f},
    };

    FilterDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "filter"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;

private:
    QUENLAR_DECLARE_KERNELS;

    Biquad section; // pass-through until first computed
    DesignInputs<3> designedFrom; // mode, cutoff, resonance
    std::array<Biquad::State, 2> state;
    Smoother cutoff;
    Smoother resonance;
};

} // namespace quenlar::engine
