// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/SaturatorDsp.h"

#include "engine/dsp/StereoChannels.h"

namespace quenlar::engine {

void SaturatorDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    drive.coefficient = controlRateCoefficient(msToSeconds(30.0f), sampleRate);
    mix.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    reset();
}

void SaturatorDsp::reset() {
    drive.snap(dbToGain(param(DriveDb)));
    mix.snap(param(Mix));
}

void SaturatorDsp::process(float* const* channels, int numChannels, int numSamples) {
    if (numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    const float driveTarget = dbToGain(param(DriveDb));
    const float mixTarget = param(Mix);
    for (int start = 0; start < numSamples; start += kControlChunk) {
        const int end = std::min(numSamples, start + kControlChunk);
        const float k = drive.step(driveTarget);
        const float inverseNorm = 1.0f / std::tanh(k);
        for (int i = start; i < end; ++i) {
            const float m = mix.step(mixTarget);
            for (float* x : io.ch)
                if (x != nullptr)
                    x[i] = m * inverseNorm * std::tanh(k * x[i]) + (1.0f - m) * x[i];
        }
    }
}

} // namespace quenlar::engine
