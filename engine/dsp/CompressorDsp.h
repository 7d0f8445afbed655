#pragma once
// "compressor": hard-knee feed-forward compressor with make-up gain, a key
// (side-chain) input and a gain-reduction meter.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"

#include <atomic>

namespace quenlar::engine {

// One detector and one gain for channels 0 and 1. The detector follows the key
// input when the mixer handed one over for this block, else the signal itself.
class CompressorDsp final : public DspBase {
public:
    enum Param { ThresholdDb, Ratio, AttackMs, ReleaseMs, MakeupDb };
    static constexpr ParamSpec kParams[] = {
        {"thresholdDb", -60.0f, 0.0f, -18.0f}, {"ratio", 1.0f, 20.0f, 4.0f},
        {"attackMs", 0.1f, 200.0f, 10.0f},     {"releaseMs", 5.0f, 2000.0f, 120.0f},
        {"makeupDb", 0.0f, 24.0f, 0.0f},
    };

    CompressorDsp() : DspBase(kParams, std::size(kParams)) {}

    const char* type() const override { return "compressor"; }
    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void reset() override;
    // Processing thread: key channels for the next process call only.
    void setKeyInput(const float* const* keyChannels, int numSamples) override;
    // Main thread: {"gainReductionDb": dB of the latest processed sample, 0 or positive}.
    json meter() const override;

private:
    QUENLAR_DECLARE_KERNELS;

    const float* const* keyChannels = nullptr;
    int keyLength = 0;
    float envelope = 0.0f; // detector level, linear
    Smoother threshold;    // dB, 15 ms
    Smoother ratio;        // 15 ms
    Smoother makeup;       // linear, 15 ms
    // Written by the processing thread every sample, read by meter on the main thread.
    std::atomic<float> gainReduction{0.0f};
};

} // namespace quenlar::engine
