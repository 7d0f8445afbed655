#pragma once
// "chorus": a short delay swept by a sine LFO, right channel a quarter period ahead.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"
#include "engine/dsp/TimelineLfo.h"

#include <cstddef>
#include <vector>

namespace quenlar::engine {

// The delay sweeps between 1 ms and 1 + `depthMs` ms; output is the dry/wet mix.
// Channels 0 and 1, each on its own 50 ms line. The LFO's phase follows the
// timeline position of the audio (TimelineLfo).
class ChorusDsp final : public DspBase {
public:
    enum Param { RateHz, DepthMs, Mix };
    static constexpr ParamSpec kParams[] = {
        {"rateHz", 0.05f, 8.0f, 0.8f},
        {"depthMs", 0.5f, 15.0f, 5.0f},
        {"mix", 0.0f, 1.0f, 0.5f},
    };

    ChorusDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "chorus"; }
    // Main thread: sizes both lines to 50 ms (plus 8 samples) at the rate.
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
    void setPlayContext(const PlayContext& context) noexcept override { lfo.follow(context); }

private:
    QUENLAR_DECLARE_KERNELS;

    std::vector<float> lines[2];
    std::size_t length = 0; // M, entries per line
    std::size_t writeIndex = 0;
    TimelineLfo lfo;
    Smoother depth;     // milliseconds, 30 ms
    Smoother mix;       // 15 ms
};

} // namespace quenlar::engine
