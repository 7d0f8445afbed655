// Real-time code: process and processMidi run on the audio thread or a mix worker;
// no locks, no allocation.
#include "engine/dsp/KeysDsp.h"

#include "engine/dsp/NoteEventCursor.h"
#include "engine/dsp/StereoChannels.h"

namespace quenlar::engine {

namespace {
enum : std::size_t { GainDb, Brightness, DecayMs, ReleaseMs };
}

void KeysDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    gain.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    brightness.coefficient = smoothingCoefficient(msToSeconds(30.0f), sampleRate);
    reset();
}

void KeysDsp::reset() {
    pool.clear();
    voices.fill(Voice{});
    gain.snap(dbToGain(param(GainDb)));
    brightness.snap(param(Brightness));
}

void KeysDsp::processMidi(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                          int numEvents) {
    if (numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    const float rate = static_cast<float>(sampleRate);
    const float gainTarget = dbToGain(param(GainDb));
    const float brightnessTarget = param(Brightness);
    const float decayMs = param(DecayMs);
    const float decayFactor = smoothingCoefficient(msToSeconds(decayMs), sampleRate);
    const float modulationDecayFactor = std::exp(-1.0f / (decayMs * 0.35f * 0.001f * rate));
    const float releaseFactor = smoothingCoefficient(msToSeconds(param(ReleaseMs)), sampleRate);

    NoteEventCursor cursor(events, numEvents);
    const auto apply = [&](const MidiEventCompact& e) {
        NoteEventCursor::playNote(pool, e, [&](int v) {
            voices[v] =
                Voice{velocityLevel(e.value), 1.0f, 1.0f, 0.0, 0.0, noteFrequency(e.number) * kTwoPi / sampleRate};
        });
    };

    for (int i = 0; i < numSamples; ++i) {
        cursor.applyDue(i, apply);
        const float b = brightness.step(brightnessTarget);
        float sum = 0.0f;
        for (int v = 0; v < kVoices; ++v) {
            auto& slot = pool[v];
            if (!slot.active)
                continue;
            Voice& voice = voices[v];
            voice.amplitude *= slot.releasing ? releaseFactor : decayFactor;
            voice.modulation *= modulationDecayFactor;
            if (voice.amplitude < 1e-4f) {
                slot.active = false;
                continue;
            }
            const double index = voice.modulation * b * voice.velocity;
            const double carrier = std::sin(voice.carrierPhase + std::sin(voice.modulatorPhase) * index);
            const double tine = std::sin(4.0 * voice.carrierPhase);
            const float tone = static_cast<float>(carrier + voice.modulation * tine * 0.18);
            sum += voice.velocity * voice.amplitude * tone;
            voice.carrierPhase += voice.increment;
            if (voice.carrierPhase >= kTwoPi)
                voice.carrierPhase -= kTwoPi;
            voice.modulatorPhase += voice.increment;
            if (voice.modulatorPhase >= kTwoPi)
                voice.modulatorPhase -= kTwoPi;
        }
        const float out = sum * gain.step(gainTarget);
        for (float* ch : io.ch)
            if (ch != nullptr)
                ch[i] += out;
    }
}

} // namespace quenlar::engine
