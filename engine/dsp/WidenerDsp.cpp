// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/WidenerDsp.h"

namespace quenlar::engine {

void WidenerDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    width.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    // The bass amount shares the width's 15 ms coefficient, while the pole gets 30 ms.
    bassAmount.coefficient = width.coefficient;
    pole.coefficient = smoothingCoefficient(msToSeconds(30.0f), sampleRate);
    reset();
}

float WidenerDsp::poleFor(float bassMonoHz) const {
    // The pole is exp(-2 pi f / sampleRate) with f at least 20 Hz; 100 Hz at 48000 Hz gives about
    // 0.987.
    return std::exp(static_cast<float>(static_cast<double>(std::max(20.0f, bassMonoHz)) * -kTwoPi / sampleRate));
}

void WidenerDsp::reset() {
    lowPass = 0.0f;
    width.snap(param(0));
    const float bass = param(1);
    // Below 20 Hz the bass stage is off, so its amount snaps to 0.
    bassAmount.snap(bass >= 20.0f ? 1.0f : 0.0f);
    pole.snap(poleFor(bass));
}

QUENLAR_KERNEL_BODY void WidenerDsp::processBlock(float* const* channels, int numChannels, int numSamples) {
    // The widener needs both channels present; otherwise it leaves the audio untouched.
    if (numSamples <= 0 || channels == nullptr || numChannels < 2 || channels[0] == nullptr ||
        channels[1] == nullptr)
        return;
    float* left = channels[0];
    float* right = channels[1];
    const float widthTarget = param(0);
    const float bass = param(1);
    const bool bassMono = bass >= 20.0f;
    // When the stage is off, the pole target is the pole's current value, so the cutoff holds
    // still while the amount fades out.
    const float poleTarget = bassMono ? poleFor(bass) : pole.value();
    const float amountTarget = bassMono ? 1.0f : 0.0f;
    for (int i = 0; i < numSamples; ++i) {
        const float w = width.step(widthTarget);
        const float amount = bassAmount.step(amountTarget);
        const float p = pole.step(poleTarget);
        const float l = left[i];
        const float r = right[i];
        const float side = (l - r) * 0.5f;
        // One-pole low-pass of the side signal, y = p * y + (1 - p) * side. It keeps running while
        // the amount is 0, so switching the stage on starts from a settled filter.
        lowPass = flushDenormal(std::fma(p, lowPass, (1.0f - p) * side));
        // This is side - amount * lowPass: at amount 1, the side content below the cutoff is
        // removed.
        const float sideOut = std::fma(-amount, lowPass, side);
        const float mid = (l + r) * 0.5f;
        // left = mid + w * sideOut and right = mid - w * sideOut. With w = 1 and amount 0 the
        // input comes back unchanged; l = 1 and r = 0 at w = 2 give 1.5 and -0.5.
        left[i] = std::fma(w, sideOut, mid);
        right[i] = std::fma(-w, sideOut, mid);
    }
}

QUENLAR_DEFINE_PROCESS(WidenerDsp)

} // namespace quenlar::engine
