#pragma once
// "tremolo": sine amplitude modulation with a left/right phase offset.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"
#include "engine/dsp/TimelineLfo.h"

namespace quenlar::engine {

// Gain 1 - depth * (sin + 1) / 2, so it swings between 1 and 1 - depth; channel 1
// runs `stereoPhaseDeg` ahead. Channels 0 and 1. The sine's phase follows the
// timeline position of the audio (TimelineLfo).
class TremoloDsp final : public DspBase {
public:
    enum Param { RateHz, Depth, StereoPhaseDeg };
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
    void setPlayContext(const PlayContext& context) noexcept override { lfo.follow(context); }

private:
    QUENLAR_DECLARE_KERNELS;

    TimelineLfo lfo;
    Smoother depth;     // 15 ms
};

} // namespace quenlar::engine
