#pragma once
// "saturator": normalised tanh waveshaper with dry/wet mix.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"

#include <limits>

namespace quenlar::engine {

// y = tanh(k x) / tanh(k), so full scale stays full scale at any drive k; the drive
// follows its parameter once per 32-sample chunk. Channels 0 and 1.
class SaturatorDsp final : public DspBase {
public:
    enum Param { DriveDb, Mix };
    static constexpr ParamSpec kParams[] = {
        {"driveDb", 0.0f, 36.0f, 6.0f},
        {"mix", 0.0f, 1.0f, 1.0f},
    };

    SaturatorDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "saturator"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;

private:
    QUENLAR_DECLARE_KERNELS;

    Smoother drive; // linear drive k, control rate, 30 ms
    // 1 / tanhf(k) for the drive k it was computed from (NaN: none yet).
    float normalisedDrive = std::numeric_limits<float>::quiet_NaN();
    float inverseNorm = 1.0f;
    Smoother mix;   // 15 ms
};

} // namespace quenlar::engine
