// Real-time code (the device callback's block path): no locks, no allocation, no I/O, no logging.
#include "engine/juce_audio_service/JuceAudioService.h"

#include "engine/platform/RealtimeScope.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace quenlar::engine {

namespace {

// 2π, used to turn a frequency into a phase step per sample (hz * 2π / rate) for both the test
// tone and the injected input.
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr float kRampStep = 1.0f / 256.0f; // a gain moves from 0 to 1 in 256 samples

// Moves g one step toward target without overshooting. For example, g = 0.998 with target 1 and
// step 1/256 (about 0.0039) gives 1.0, not 1.0019.
float moveToward(float g, float target, float step) noexcept {
    if (g < target)
        return std::min(g + step, target);
    if (g > target)
        return std::max(g - step, target);
    return g;
}

// The largest absolute sample among n. A null channel reads as silence and gives 0.
float peakOf(const float* data, int n) noexcept {
    float peak = 0.0f;
    if (data != nullptr)
        for (int i = 0; i < n; ++i)
            peak = std::max(peak, std::abs(data[i]));
    return peak;
}

// Adds `gain`-ramped input into out; returns the gain after the block.
float addRamped(float* out, const float* in, float gain, float target, int n) noexcept {
    // A missing output or input channel leaves the gain unchanged, so the ramp does not advance
    // for that channel.
    if (out == nullptr || in == nullptr)
        return gain;
    for (int i = 0; i < n; ++i) {
        gain = moveToward(gain, target, kRampStep);
        out[i] += gain * in[i];
    }
    return gain;
}

// Replaces NaN and infinities with 0 in place. Finite values pass through, however large.
void silenceNonFinite(float* data, int n) noexcept {
    if (data != nullptr)
        for (int i = 0; i < n; ++i)
            if (!std::isfinite(data[i]))
                data[i] = 0.0f;
}

// Publishes peak and RMS for one channel. A null channel or an empty block stores 0 for both.
void measure(const float* data, int n, std::atomic<float>& peak, std::atomic<float>& rms) noexcept {
    if (data == nullptr || n <= 0) {
        peak.store(0.0f, std::memory_order_relaxed);
        rms.store(0.0f, std::memory_order_relaxed);
        return;
    }
    float p = 0.0f;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        p = std::max(p, std::abs(data[i]));
        // Squares are summed in double before sqrt(sum / n). For example, a ±1 square wave gives
        // an RMS of 1.
        sum += static_cast<double>(data[i]) * data[i];
    }
    peak.store(p, std::memory_order_relaxed);
    rms.store(static_cast<float>(std::sqrt(sum / n)), std::memory_order_relaxed);
}

} // namespace

// For each device block, this counts the callback and may swap in the test input. It then takes
// one snapshot of the layout, runs the block, and counts an xrun when the work took longer than
// the buffer lasts.
void JuceAudioService::audioDeviceIOCallbackWithContext(const float* const* ins, int numIns, float* const* outs,
                                                        int numOuts, int numSamples,
                                                        const juce::AudioIODeviceCallbackContext&) {
    [[maybe_unused]] RealtimeScope realtime;
    const auto started = std::chrono::steady_clock::now();
    callbacks.fetch_add(1, std::memory_order_relaxed);
    const float* const* input = maybeInjectInput(ins, numIns, numSamples);
    const HardwareLayout blockLayout = currentLayout(); // one copy serves the whole block
    processAudioBlock(input, numIns, outs, numOuts, numSamples, &blockLayout);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    // For example, 512 samples at 48 kHz give blockSeconds ≈ 0.0107, so a block whose work takes
    // 12 ms counts one xrun. When blockSeconds is 0, nothing is counted.
    if (blockSeconds > 0.0 && elapsed.count() > blockSeconds)
        xruns.fetch_add(1, std::memory_order_relaxed);
}

// While injection is on, the device input is replaced by a half-scale stereo sine whose right
// channel is the negated left, and numIns becomes 2.
const float* const* JuceAudioService::maybeInjectInput(const float* const* ins, int& numIns,
                                                       int numSamples) noexcept {
    if (!injectTestInput)
        return ins;
    if (numSamples > testInputCapacity) {
        // Longer than the buffers sized at device start: no reader may run past
        // them, so such a block has no input.
        numIns = 0;
        return nullptr;
    }
    const int n = std::max(numSamples, 0);
    // For example, 1000 Hz at 44100 Hz gives a step of about 0.1425 rad per sample. The phase
    // carries over from block to block.
    const double step = testInputHz * kTwoPi / sampleRate;
    float* left = testInput.data();
    float* right = testInput.data() + testInputCapacity;
    for (int i = 0; i < n; ++i) {
        const float v = static_cast<float>(0.5 * std::sin(testInputPhase + i * step));
        left[i] = v;
        right[i] = -v;
    }
    // fmod keeps the carried phase within one cycle, so it stays small however long the device
    // runs.
    testInputPhase = std::fmod(testInputPhase + n * step, kTwoPi);
    numIns = 2;
    return testInputChannels;
}

void JuceAudioService::processAudioBlock(const float* const* ins, int numIns, float* const* outs, int numOuts,
                                         int numSamples, const HardwareLayout* blockLayout) noexcept {
    const int n = std::max(numSamples, 0);

    // 1. The main pair.
    const int m = blockLayout != nullptr ? blockLayout->mainPair : 0;
    // A pair channel beyond the device's outputs becomes null, and later steps skip null channels.
    float* left = m >= 0 && m < numOuts ? outs[m] : nullptr;
    float* right = m >= 0 && m + 1 < numOuts ? outs[m + 1] : nullptr;

    // 2. Input peaks (an input that is absent keeps its last value).
    if (numIns >= 1)
        inPeak[0].store(peakOf(ins != nullptr ? ins[0] : nullptr, n), std::memory_order_relaxed);
    if (numIns >= 2)
        inPeak[1].store(peakOf(ins != nullptr ? ins[1] : nullptr, n), std::memory_order_relaxed);

    // 3. Cleared outputs and the test tone on the main pair.
    const float toneTarget = testToneEnabled.load(std::memory_order_relaxed)
                                 ? testToneLevel.load(std::memory_order_relaxed)
                                 : 0.0f;
    // With no outputs, the tone gain jumps straight to its target, so a later ramp starts from
    // there.
    if (numOuts == 0) {
        toneGain = toneTarget;
    } else {
        for (int c = 0; c < numOuts; ++c)
            if (outs[c] != nullptr)
                std::memset(outs[c], 0, sizeof(float) * static_cast<std::size_t>(n));
        // This runs while the tone is on or still fading out. The gain ramps toward the target
        // sample by sample, so a level of 0.1 fades to 0 in about 26 samples (0.1 × 256).
        if (toneTarget > 0.0f || toneGain > 0.0f) {
            const double step = testToneHz.load(std::memory_order_relaxed) * kTwoPi / sampleRate;
            if (left != nullptr) {
                float g = toneGain;
                for (int i = 0; i < n; ++i) {
                    g = moveToward(g, toneTarget, kRampStep);
                    left[i] = static_cast<float>(g * std::sin(tonePhase + i * step));
                }
                toneGain = g;
            } else {
                // Without a left channel, the gain jumps to its target, but the phase below still
                // advances.
                toneGain = toneTarget;
            }
            tonePhase = std::fmod(tonePhase + n * step, kTwoPi);
            // Right copies left, so both channels carry the same tone.
            if (left != nullptr && right != nullptr)
                std::memcpy(right, left, sizeof(float) * static_cast<std::size_t>(n));
        } else {
            toneGain = toneTarget;
        }
    }

    // 4. The engine's mix.
    if (processor != nullptr)
        processor->processBlock(ins, numIns, outs, numOuts, numSamples, blockLayout);

    // 5. Input monitor: input 0 left, input 1 (or input 0 again) right.
    const bool monitor = inputMonitor.load(std::memory_order_relaxed);
    const float monitorTarget = numIns > 0 && monitor ? 1.0f : 0.0f;
    // Without inputs, the monitor gain drops to 0 at once, so an input that returns later ramps in
    // from silence.
    if (numIns <= 0) {
        monitorGain = 0.0f;
    } else if (monitor || monitorGain > 0.0f) {
        if (n > 0 && ins != nullptr) {
            const float* first = ins[0];
            const float* second = numIns >= 2 ? ins[1] : ins[0];
            addRamped(left, first, monitorGain, monitorTarget, n);
            addRamped(right, second, monitorGain, monitorTarget, n);
        }
        // Both channels ramp from the same starting gain, and the stored gain then advances by a
        // whole block's worth of steps. For example, 64 samples move it by 0.25.
        monitorGain = moveToward(monitorGain, monitorTarget, static_cast<float>(n) * kRampStep);
    } else {
        monitorGain = 0.0f;
    }

    // 6. What leaves: never NaN or infinity, whatever a damaged file or an
    // unstable processor produced (they would reach the speakers at full scale).
    for (int c = 0; c < numOuts; ++c)
        silenceNonFinite(outs[c], n);
    // The meters read the main pair after the mix, the monitor and the non-finite cleanup, so they
    // show what actually leaves.
    measure(left, n, outPeak[0], outRms[0]);
    measure(right, n, outPeak[1], outRms[1]);
}

} // namespace quenlar::engine
