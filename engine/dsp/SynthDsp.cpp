// Real-time code: process and processMidi run on the audio thread or a mix worker;
// no locks, no allocation.
#include "engine/dsp/SynthDsp.h"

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

// A voice ends once its release has brought it below 1e-4 (stepAttackRelease).
std::int64_t SynthDsp::noteSoundSamples(int, std::int64_t heldSamples, double) const {
    return releasedAfter(heldSamples,
                         decaySamples(smoothingCoefficient(msToSeconds(param(ReleaseMs)), sampleRate), 1e-4f));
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
    const float rate = static_cast<float>(sampleRate);
    const float attackStep = 1.0f / std::max(msToSeconds(param(AttackMs)) * rate, 1.0f);
    const float releaseFactor = smoothingCoefficient(msToSeconds(param(ReleaseMs)), sampleRate);
    renderVoices(Renderer{*this, attackStep, releaseFactor}, channels, numChannels, numSamples, events, numEvents);
}

QUENLAR_DEFINE_PROCESS_MIDI(SynthDsp)

} // namespace quenlar::engine
