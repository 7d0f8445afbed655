#pragma once
// "delay": feedback echo of up to 2 s per channel.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"
#include "engine/dsp/ZeroPageBuffer.h"

#include <cstddef>

namespace quenlar::engine {

// Each channel (0 and 1) has its own line; the echo is added to the full-level dry
// signal. The delay time glides (80 ms), so changing it bends the echoes' pitch.
class DelayDsp final : public DspBase {
public:
    enum Param { TimeMs, Feedback, Mix };
    static constexpr ParamSpec kParams[] = {
        {"timeMs", 1.0f, 2000.0f, 350.0f},
        {"feedback", 0.0f, 0.95f, 0.35f},
        {"mix", 0.0f, 1.0f, 0.3f},
    };

    DelayDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "delay"; }
    // Main thread: sizes both lines to 2.2 s (plus 8 samples) at the rate. The
    // lines take memory only as the echo writes them (ZeroPageBuffer).
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;

private:
    QUENLAR_DECLARE_KERNELS;

    float delayTarget() const;

    ZeroPageBuffer lines[2];
    std::size_t length = 0; // N, entries per line
    std::size_t writeIndex = 0;
    Smoother delaySamples; // 80 ms
    Smoother feedback;     // 15 ms
    Smoother mix;          // 15 ms
};

} // namespace quenlar::engine
