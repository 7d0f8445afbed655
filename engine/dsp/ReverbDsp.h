#pragma once
// "reverb": Schroeder-Moorer reverberator of the Freeverb kind.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"

#include <array>
#include <cstddef>
#include <vector>

namespace quenlar::engine {

// Per channel: four parallel feedback combs with a one-pole low-pass in their
// loops, then two allpasses in series, mixed with the dry signal. The right
// channel's lines are longer, so the two sides decorrelate. Channels 0 and 1.
class ReverbDsp final : public DspBase {
public:
    enum Param { RoomSize, Damping, Mix };
    static constexpr ParamSpec kParams[] = {
        {"roomSize", 0.0f, 1.0f, 0.5f},
        {"damping", 0.0f, 1.0f, 0.4f},
        {"mix", 0.0f, 1.0f, 0.25f},
    };

    ReverbDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "reverb"; }
    // Main thread: sizes all twelve lines for the rate.
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;

    // Line lengths at 44100 Hz less one (they scale with the rate).
    static constexpr std::array<std::array<int, 4>, 2> kCombLengths = {{{1116, 1188, 1277, 1356},
                                                                         {1139, 1211, 1300, 1379}}};
    static constexpr std::array<std::array<int, 2>, 2> kAllpassLengths = {{{556, 441}, {579, 464}}};

private:
    QUENLAR_DECLARE_KERNELS;

    struct Line {
        std::vector<float> buffer;
        std::size_t index = 0;
        float store = 0.0f; // combs only: the loop's low-pass memory
    };
    struct ChannelSet {
        Line combs[4];
        Line allpasses[2];
    };

    float feedbackTarget() const { return param(RoomSize) * 0.28f + 0.7f; }
    float processSample(ChannelSet& set, float x, float fb, float d, float m);

    ChannelSet sets[2];
    Smoother feedback; // 30 ms
    Smoother damping;  // 30 ms
    Smoother mix;      // 15 ms
};

} // namespace quenlar::engine
