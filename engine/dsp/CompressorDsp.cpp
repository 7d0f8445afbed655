// Real-time code: process and setKeyInput run on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/CompressorDsp.h"

#include "engine/dsp/KeyDetector.h"

namespace quenlar::engine {

void CompressorDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    // The threshold, ratio and makeup smoothers share this single 15 ms coefficient.
    const float c = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    threshold.coefficient = c;
    ratio.coefficient = c;
    makeup.coefficient = c;
    reset();
}

void CompressorDsp::reset() {
    envelope = 0.0f;
    threshold.snap(param(ThresholdDb));
    ratio.snap(param(Ratio));
    makeup.snap(dbToGain(param(MakeupDb)));
}

void CompressorDsp::setKeyInput(const float* const* channels, int numSamples) {
    keyChannels = channels;
    keyLength = numSamples;
}

json CompressorDsp::meter() const {
    return json{{"gainReductionDb", static_cast<double>(gainReduction.load())}};
}

QUENLAR_KERNEL_BODY void CompressorDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    const KeyDetector detector(keyChannels, keyLength, channels, numChannels);
    // Because the pointer is cleared here, a block with no fresh setKeyInput call falls back to
    // detecting the signal itself.
    keyChannels = nullptr; // a key input serves exactly one call
    if (numSamples <= 0)
        return;
    // Attack and release times are kept at 0.01 ms or more, so the coefficient is always computed
    // from a positive time.
    const float attack = smoothingCoefficient(msToSeconds(std::max(param(AttackMs), 0.01f)), sampleRate);
    const float release = smoothingCoefficient(msToSeconds(std::max(param(ReleaseMs), 0.01f)), sampleRate);
    const float makeupTarget = dbToGain(param(MakeupDb));
    float* left = channels != nullptr && numChannels >= 1 ? channels[0] : nullptr;
    float* right = channels != nullptr && numChannels >= 2 ? channels[1] : nullptr;
    for (int i = 0; i < numSamples; ++i) {
        const float r = ratio.step(param(Ratio));
        const float m = makeup.step(makeupTarget);
        const float level = detector.level(i);
        // A rising level uses the attack coefficient and a falling one the release, giving a
        // one-pole follower with two speeds.
        const float coef = level > envelope ? attack : release;
        envelope = flushDenormal(std::fma(coef, envelope, (1.0f - coef) * level));
        const float t = threshold.step(param(ThresholdDb));
        const float levelDb = gainToDb(envelope);
        // Never above 0 dB: rounding must not turn the curve into a boost.
        const float gainDb = levelDb > t ? std::min(t + (levelDb - t) / r - levelDb, 0.0f) : 0.0f;
        // The makeup gain multiplies the curve's gain linearly, after the curve has been applied.
        const float g = m * dbToGain(gainDb);
        if (left != nullptr)
            left[i] *= g;
        if (right != nullptr)
            right[i] *= g;
        // Stored as a positive reduction on every sample, so meter reads the last processed sample
        // of the latest block.
        gainReduction.store(0.0f - gainDb, std::memory_order_relaxed);
    }
}

QUENLAR_DEFINE_PROCESS(CompressorDsp)

} // namespace quenlar::engine
