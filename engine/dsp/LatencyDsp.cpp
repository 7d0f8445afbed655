// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
// prepare (main thread) sizes the rings.
#include "engine/dsp/LatencyDsp.h"

#include "engine/dsp/StereoChannels.h"

#include <algorithm>

namespace quenlar::engine {

// Rings are sized only here; until prepare runs, processBlock returns at once.
void LatencyDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    for (auto& ring : rings)
        ring.assign(kRingLength, 0.0f);
    writeIndex = 0;
}

void LatencyDsp::reset() {
    for (auto& ring : rings)
        std::fill(ring.begin(), ring.end(), 0.0f);
    writeIndex = 0;
}

QUENLAR_KERNEL_BODY void LatencyDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    if (rings[0].empty() || numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    const int delay = latencySamples();
    if (!io.any()) {
        // With no channels to delay, the write index still moves by the block, keeping ring
        // positions in step with elapsed samples.
        writeIndex = (writeIndex + static_cast<std::size_t>(numSamples)) % kRingLength;
        return;
    }
    // Zero delay leaves the audio untouched but keeps filling the rings, so a later delay reads
    // recent input.
    if (delay <= 0) {
        for (int i = 0; i < numSamples; ++i) {
            for (int c = 0; c < 2; ++c)
                if (io.ch[c] != nullptr)
                    rings[c][writeIndex] = io.ch[c][i];
            writeIndex = (writeIndex + 1) % kRingLength;
        }
        return;
    }
    const std::size_t d = static_cast<std::size_t>(std::min(delay, 8192));
    for (int i = 0; i < numSamples; ++i) {
        // kRingLength is added before subtracting so the unsigned index cannot wrap below zero: a
        // write index of 3 and a delay of 10 give kRingLength − 7.
        const std::size_t readIndex = (kRingLength + writeIndex - d) % kRingLength;
        for (int c = 0; c < 2; ++c) {
            float* x = io.ch[c];
            if (x == nullptr)
                continue;
            rings[c][writeIndex] = x[i];
            // Written before reading; the read slot is the one written d samples earlier.
            x[i] = rings[c][readIndex];
        }
        writeIndex = (writeIndex + 1) % kRingLength;
    }
}

QUENLAR_DEFINE_PROCESS(LatencyDsp)

} // namespace quenlar::engine
