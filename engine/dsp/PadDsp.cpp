// Real-time code: process and processMidi run on the audio thread or a mix worker;
// no locks, no allocation.
#include "engine/dsp/PadDsp.h"

#include "engine/dsp/NoteEventCursor.h"
#include "engine/dsp/StereoChannels.h"

namespace quenlar::engine {

namespace {

enum : std::size_t { GainDb, AttackMs, ReleaseMs, CutoffHz, Detune };

// The one-pole coefficient of a cutoff: exp(-2 pi f / rate), product in double.
float poleOf(float cutoffHz, double sampleRate) {
    return std::exp(static_cast<float>(static_cast<double>(cutoffHz) * -kTwoPi / sampleRate));
}

double fractionalPart(double x) { return x - std::floor(x); }

} // namespace

void PadDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    gain.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    pole.coefficient = smoothingCoefficient(msToSeconds(30.0f), sampleRate);
    reset();
}

void PadDsp::reset() {
    pool.clear();
    voices.fill(Voice{});
    gain.snap(dbToGain(param(GainDb)));
    pole.snap(poleOf(param(CutoffHz), sampleRate));
}

void PadDsp::processMidi(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                         int numEvents) {
    if (numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    const float rate = static_cast<float>(sampleRate);
    const float gainTarget = dbToGain(param(GainDb));
    const float attackStep = 1.0f / std::max(msToSeconds(param(AttackMs)) * rate, 1.0f);
    const float releaseFactor = smoothingCoefficient(msToSeconds(param(ReleaseMs)), sampleRate);
    const float poleTarget = poleOf(param(CutoffHz), sampleRate);
    const double detune = param(Detune);
    const double below = 1.0 - detune;
    const double above = 1.0 + detune;

    NoteEventCursor cursor(events, numEvents);
    const auto apply = [&](const MidiEventCompact& e) {
        NoteEventCursor::playNote(pool, e, [&](int v) {
            Voice& voice = voices[v];
            voice = Voice{};
            voice.velocity = velocityLevel(e.value);
            voice.increment = noteFrequency(e.number) / sampleRate;
        });
    };

    for (int i = 0; i < numSamples; ++i) {
        cursor.applyDue(i, apply);
        const float p = pole.step(poleTarget);
        float sum = 0.0f;
        for (int v = 0; v < kVoices; ++v) {
            auto& slot = pool[v];
            if (!slot.active)
                continue;
            Voice& voice = voices[v];
            if (!stepAttackRelease(slot, voice.envelope, attackStep, releaseFactor))
                continue;
            voice.phases[0] = fractionalPart(voice.phases[0] + below * voice.increment);
            voice.phases[1] = fractionalPart(voice.phases[1] + voice.increment);
            voice.phases[2] = fractionalPart(voice.phases[2] + above * voice.increment);
            float s = 0.0f;
            for (double phase : voice.phases)
                s += static_cast<float>(2.0 * phase - 1.0) / 3.0f;
            voice.lowPass = std::fma(p, voice.lowPass, (1.0f - p) * s);
            const float filtered = std::fabs(voice.lowPass) < 1e-20f ? 0.0f : voice.lowPass;
            sum += voice.velocity * voice.envelope * filtered;
        }
        const float out = sum * gain.step(gainTarget);
        for (float* ch : io.ch)
            if (ch != nullptr)
                ch[i] += out;
    }
}

} // namespace quenlar::engine
