// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/TremoloDsp.h"

#include "engine/dsp/StereoChannels.h"

namespace quenlar::engine {

void TremoloDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    // The 15 ms coefficient depends on the sample rate, so it is set here; the reset that follows
    // then snaps depth to its current value.
    depth.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    reset();
}

void TremoloDsp::reset() {
    lfo.reset();
    // Snapping depth avoids a fade from a stale value, and the LFO reset makes the next block take
    // its phase from its position.
    depth.snap(param(Depth));
}

QUENLAR_KERNEL_BODY void TremoloDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    if (numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    // At 5 Hz and 48000 Hz this is about 1.04e-4 cycles per sample. It must pair with lfo.end
    // below, so that a following block continues the same anchor.
    lfo.begin(static_cast<double>(param(RateHz)) / sampleRate);
    const double offset = static_cast<double>(param(StereoPhaseDeg)) * kPi / 180.0;
    const float depthTarget = param(Depth);
    for (int i = 0; i < numSamples; ++i) {
        const double d = depth.step(depthTarget);
        const double phase = lfo.cycles(i) * kTwoPi;
        if (io.ch[0] != nullptr)
            io.ch[0][i] *= static_cast<float>(1.0 - d * (std::sin(phase) + 1.0) / 2.0);
        if (io.ch[1] != nullptr)
            io.ch[1][i] *= static_cast<float>(1.0 - d * (std::sin(phase + offset) + 1.0) / 2.0);
    }
    // The early return above skips begin and end alike, so an empty block leaves the phase
    // untouched.
    lfo.end(numSamples);
}

QUENLAR_DEFINE_PROCESS(TremoloDsp)

} // namespace quenlar::engine
