// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/LoudnessMeterDsp.h"

#include "engine/dsp/DspMath.h"
#include "engine/dsp/StereoChannels.h"

namespace quenlar::engine {

void LoudnessMeterDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    reset();
}

void LoudnessMeterDsp::reset() {
    // Plain stores, so meter reads zero until the next processed block.
    peak.store(0.0f);
    rms.store(0.0f);
}

json LoudnessMeterDsp::meter() const {
    // The two loads are separate, so a block finishing between them can pair this peak with the
    // next block's RMS.
    const float p = peak.load();
    const float r = rms.load();
    return json{{"peak", static_cast<double>(p)},
                {"rms", static_cast<double>(r)},
                {"peakDb", static_cast<double>(gainToDb(p))},
                {"rmsDb", static_cast<double>(gainToDb(r))}};
}

QUENLAR_KERNEL_BODY void LoudnessMeterDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    // A call with no audio reports silence instead of leaving the previous block's levels on show.
    if (numChannels < 1 || numSamples < 1) {
        peak.store(0.0f, std::memory_order_relaxed);
        rms.store(0.0f, std::memory_order_relaxed);
        return;
    }
    const StereoChannels io(channels, numChannels);
    float blockPeak = 0.0f;
    float sum = 0.0f;
    float count = 0.0f;
    for (const float* x : io.ch) {
        // Missing channels are skipped and add nothing to count.
        if (x == nullptr)
            continue;
        for (int i = 0; i < numSamples; ++i) {
            blockPeak = std::max(blockPeak, std::fabs(x[i]));
            sum += x[i] * x[i];
        }
        // RMS runs over every present channel's samples together: a constant 1.0 left and a silent
        // right, 256 samples each, give sqrt(256 / 512) ≈ 0.707.
        count += static_cast<float>(numSamples);
    }
    // Relaxed stores keep each value whole but give no order between peak and rms.
    peak.store(blockPeak, std::memory_order_relaxed);
    // With no channel present, count stays 0 and RMS is 0 instead of 0 / 0.
    rms.store(count > 0.0f ? std::sqrt(sum / count) : 0.0f, std::memory_order_relaxed);
}

QUENLAR_DEFINE_PROCESS(LoudnessMeterDsp)

} // namespace quenlar::engine
