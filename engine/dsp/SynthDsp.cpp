// Real-time code: process and processMidi run on the audio thread or a mix worker;
// no locks, no allocation. The note chase (noteSound, notesSoundingAt) is control
// side: an offline job's thread, before its first block; it allocates.
#include "engine/dsp/SynthDsp.h"

#include "engine/dsp/AttackReleaseSound.h"

namespace quenlar::engine {

namespace {
enum : std::size_t { GainDb, AttackMs, ReleaseMs };
}

void SynthDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    prepareGain();
    reset();
}

void SynthDsp::reset() {
    pool.clear();
    voices.fill(SynthVoice{});
    snapGain();
}

float SynthDsp::attackStep() const {
    return 1.0f / std::max(msToSeconds(param(AttackMs)) * static_cast<float>(sampleRate), 1.0f);
}

float SynthDsp::releaseFactor() const {
    return smoothingCoefficient(msToSeconds(param(ReleaseMs)), sampleRate);
}

std::unique_ptr<NoteSound> SynthDsp::noteSound() const {
    return std::make_unique<AttackReleaseSound>(attackStep(), releaseFactor());
}

// One block's constants and the per-voice sound.
struct SynthDsp::Renderer {
    SynthDsp& self;
    float attackStep;
    float releaseFactor;

    void noteEvent(const MidiEventCompact& e) {
        NoteEventCursor::playNote(self.pool, e, [&](int v) {
            self.voices[v] =
                SynthVoice{velocityLevel(e.value), 0.0f, 0.0, noteFrequency(e.number) * kTwoPi / self.sampleRate};
        });
    }
    void beginSample() {}
    void addVoice(Slot& slot, SynthVoice& voice, float& sum) const {
        if (!stepAttackRelease(slot, voice.envelope, attackStep, releaseFactor))
            return;
        sum += voice.velocity * voice.envelope * std::sin(static_cast<float>(voice.phase));
        voice.phase += voice.increment;
        if (voice.phase >= kTwoPi)
            voice.phase -= kTwoPi;
    }
};

QUENLAR_KERNEL_BODY void SynthDsp::processBlock(float* const* channels, int numChannels, int numSamples,
                                                const MidiEventCompact* events, int numEvents) {
    renderVoices(Renderer{*this, attackStep(), releaseFactor()}, channels, numChannels, numSamples, events,
                 numEvents);
}

QUENLAR_DEFINE_PROCESS_MIDI(SynthDsp)

} // namespace quenlar::engine
