#pragma once
// "phaser": four first-order allpass stages per channel with feedback, swept by a sine LFO.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"
#include "engine/dsp/TimelineLfo.h"

namespace quenlar::engine {

// The allpass frequency moves once per process call, between 350 Hz and
// 350 * 2^(2.5 * depth) Hz (at most 0.45 x rate); the right channel's LFO runs a
// quarter period ahead. Channels 0 and 1, each with its own stages and feedback.
// The LFO's phase is that of the timeline position of the call's first sample
// (TimelineLfo), so the sweep steps where the calls' blocks fall.
class PhaserDsp final : public DspBase {
public:
    enum Param { RateHz, Depth, Feedback, Mix };
    static constexpr ParamSpec kParams[] = {
        {"rateHz", 0.05f, 8.0f, 0.4f},
        {"depth", 0.0f, 1.0f, 0.7f},
        {"feedback", 0.0f, 0.9f, 0.2f},
        {"mix", 0.0f, 1.0f, 0.5f},
    };

    PhaserDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "phaser"; }
    // Main thread: the depth smoother steps once per call, so its coefficient is a
    // 60 ms time constant at one step per maxBlock samples.
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
    void setPlayContext(const PlayContext& context) noexcept override { lfo.follow(context); }

private:
    QUENLAR_DECLARE_KERNELS;

    struct ChannelState {
        float stages[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float memory = 0.0f; // last output, fed back
    };

    ChannelState state[2];
    TimelineLfo lfo;
    Smoother depth;     // steps once per call
    Smoother feedback;  // 15 ms
    Smoother mix;       // 15 ms
};

} // namespace quenlar::engine
