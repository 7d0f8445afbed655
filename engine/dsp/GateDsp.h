#pragma once
// "gate": noise gate with a key (side-chain) input.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"

namespace quenlar::engine {

// A peak detector (instant rise, fixed 0.99 decay per sample) opens the gate while
// it is above the threshold; the gate gain follows with the attack and release
// times. One gain for channels 0 and 1. A fresh or reset gate starts closed.
class GateDsp final : public DspBase {
public:
    enum Param { ThresholdDb, AttackMs, ReleaseMs };
    static constexpr ParamSpec kParams[] = {
        {"thresholdDb", -80.0f, 0.0f, -50.0f},
        {"attackMs", 0.1f, 100.0f, 1.0f},
        {"releaseMs", 5.0f, 2000.0f, 100.0f},
    };

    GateDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "gate"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
    // Processing thread: key channels for the next process call only.
    void setKeyInput(const float* const* keyChannels, int numSamples) override;

private:
    QUENLAR_DECLARE_KERNELS;

    const float* const* keyChannels = nullptr;
    int keyLength = 0;
    float envelope = 0.0f;
    float gateGain = 0.0f; // 0 closed .. 1 open
    Smoother threshold;    // linear, 15 ms
};

} // namespace quenlar::engine
