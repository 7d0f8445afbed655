#pragma once
// "latency": delays channels 0 and 1 by a whole number of samples and reports it.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"

#include <cstddef>
#include <vector>

namespace quenlar::engine {

// The delay is the `samples` parameter cut toward zero (0..8192); a change takes
// effect at the next block without a crossfade, and latencySamples follows at once,
// so the engine's latency compensation can line the path up.
class LatencyDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {{"samples", 0.0f, 8192.0f, 0.0f}};
    static constexpr std::size_t kRingLength = 8193; // holds a full 8192-sample delay

    LatencyDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "latency"; }
    // Main thread: sizes both rings.
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
    int latencySamples() const override { return static_cast<int>(param(0)); }

private:
    QUENLAR_DECLARE_KERNELS;

    std::vector<float> rings[2];
    std::size_t writeIndex = 0;
};

} // namespace quenlar::engine
