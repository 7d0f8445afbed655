// Real-time code: process and processMidi run on the audio thread or a mix worker;
// no locks, no allocation.
#include "engine/dsp/SynthDsp.h"

#include "engine/dsp/NoteEventCursor.h"
#include "engine/dsp/StereoChannels.h"

namespace quenlar::engine {

namespace {
enum : std::size_t { GainDb, AttackMs, ReleaseMs };
}

void SynthDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    gain.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    reset();
}

void SynthDsp::reset() {
    pool.clear();
    voices.fill(Voice{});
    gain.snap(dbToGain(param(GainDb)));
}

void SynthDsp::processMidi(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                           int numEvents) {
    if (numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    const float rate = static_cast<float>(sampleRate);
    const float gainTarget = dbToGain(param(GainDb));
    const float attackStep = 1.0f / std::max(msToSeconds(param(AttackMs)) * rate, 1.0f);
    const float releaseFactor = smoothingCoefficient(msToSeconds(param(ReleaseMs)), sampleRate);

    NoteEventCursor cursor(events, numEvents);
    const auto apply = [&](const MidiEventCompact& e) {
        NoteEventCursor::playNote(pool, e, [&](int v) {
            voices[v] = Voice{velocityLevel(e.value), 0.0f, 0.0, noteFrequency(e.number) * kTwoPi / sampleRate};
        });
    };

    for (int i = 0; i < numSamples; ++i) {
        cursor.applyDue(i, apply);
        float sum = 0.0f;
        for (int v = 0; v < kVoices; ++v) {
            auto& slot = pool[v];
            if (!slot.active)
                continue;
            Voice& voice = voices[v];
            if (!stepAttackRelease(slot, voice.envelope, attackStep, releaseFactor))
                continue;
            sum += voice.velocity * voice.envelope * std::sin(static_cast<float>(voice.phase));
            voice.phase += voice.increment;
            if (voice.phase >= kTwoPi)
                voice.phase -= kTwoPi;
        }
        const float out = sum * gain.step(gainTarget);
        for (float* ch : io.ch)
            if (ch != nullptr)
                ch[i] += out;
    }
}

} // namespace quenlar::engine
