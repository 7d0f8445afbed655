// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/SaturatorDsp.h"

#include "engine/dsp/StereoChannels.h"
#include "engine/dsp/TanhBlock.h"

#include <algorithm>

namespace quenlar::engine {

void SaturatorDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    // Drive uses a control-rate coefficient because it steps once per chunk, not once per sample.
    drive.coefficient = controlRateCoefficient(msToSeconds(30.0f), sampleRate);
    mix.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    reset();
}

void SaturatorDsp::reset() {
    // Drive is smoothed as linear gain; the default 6 dB snaps to about 1.995.
    drive.snap(dbToGain(param(DriveDb)));
    mix.snap(param(Mix));
}

QUENLAR_KERNEL_BODY void SaturatorDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    if (numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    const float driveTarget = dbToGain(param(DriveDb));
    const float mixTarget = param(Mix);
    // The last chunk may be shorter than kControlChunk; n covers it.
    for (int start = 0; start < numSamples; start += kControlChunk) {
        const int n = std::min(numSamples - start, kControlChunk);
        const float k = drive.step(driveTarget);
        // The initial NaN never compares equal, so the first chunk always computes the norm. For k
        // ≈ 1.995, tanh(k) ≈ 0.964 and inverseNorm ≈ 1.037.
        if (k != normalisedDrive) { // once the drive has settled, the norm stays
            normalisedDrive = k;
            inverseNorm = 1.0f / std::tanh(k);
        }
        // Mix steps per sample into m, so both channels get the same ramp.
        float m[kControlChunk];
        for (int i = 0; i < n; ++i)
            m[i] = mix.step(mixTarget);
        for (float* channel : io.ch) {
            if (channel == nullptr)
                continue;
            float* x = channel + start;
            float shaped[kControlChunk];
            for (int i = 0; i < n; ++i)
                shaped[i] = k * x[i];
            tanhBlock(shaped, n);
            for (int i = 0; i < n; ++i)
                x[i] = m[i] * inverseNorm * shaped[i] + (1.0f - m[i]) * x[i];
        }
    }
}

QUENLAR_DEFINE_PROCESS(SaturatorDsp)

} // namespace quenlar::engine
