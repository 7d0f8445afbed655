#pragma once
// "widener": stereo width by mid/side scaling, with an optional mono bass.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"

namespace quenlar::engine {

// Scales the side signal by `width`; with `bassMonoHz` of 20 or more, the side
// signal's content below roughly that frequency is removed first (one-pole
// low-pass), so the bass stays mono. Works on channels 0 and 1 only, and only
// when both are present.
class WidenerDsp final : public DspBase {
public:
    static constexpr ParamSpec kParams[] = {
        {"width", 0.0f, 2.0f, 1.2f},
        {"bassMonoHz", 0.0f, 500.0f, 0.0f},
    };

    WidenerDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "widener"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;

private:
    QUENLAR_DECLARE_KERNELS;

    float poleFor(float bassMonoHz) const;

    float lowPass = 0.0f; // one-pole low-pass of the side signal
    Smoother width;       // 15 ms
    Smoother bassAmount;  // on/off amount of the bass-mono stage, 15 ms
    Smoother pole;        // pole of the side low-pass, 30 ms
};

} // namespace quenlar::engine
