// Real-time code: process and processMidi run on the audio thread or a mix worker;
// no locks, no allocation.
#include "engine/dsp/KeysDsp.h"

namespace quenlar::engine {

namespace {
enum : std::size_t { GainDb, Brightness, DecayMs, ReleaseMs };
}

void KeysDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    prepareGain();
    brightness.coefficient = smoothingCoefficient(msToSeconds(30.0f), sampleRate);
    reset();
}

void KeysDsp::reset() {
    pool.clear();
    voices.fill(KeysVoice{});
    snapGain();
    brightness.snap(param(Brightness));
}

// A voice ends once its amplitude, decaying from 1 while held and faster or
// slower once released, falls below 1e-4; a note held that long ends held.
std::int64_t KeysDsp::noteSoundSamples(int, std::int64_t heldSamples, double) const {
    const std::int64_t decay =
        decaySamples(smoothingCoefficient(msToSeconds(param(DecayMs)), sampleRate), 1e-4f);
    if (heldSamples >= decay)
        return decay;
    return releasedAfter(heldSamples,
                         decaySamples(smoothingCoefficient(msToSeconds(param(ReleaseMs)), sampleRate), 1e-4f));
}

// One block's constants and the per-voice sound.
struct KeysDsp::Renderer {
    KeysDsp& self;
    float brightnessTarget;
    float decayFactor;
    float modulationDecayFactor;
    float releaseFactor;
    float b = 0.0f; // this sample's FM depth

    void noteEvent(const MidiEventCompact& e) {
        NoteEventCursor::playNote(self.pool, e, [&](int v) {
            self.voices[v] = KeysVoice{velocityLevel(e.value), 1.0f, 1.0f, 0.0, 0.0,
                                       noteFrequency(e.number) * kTwoPi / self.sampleRate};
        });
    }
    void beginSample() { b = self.brightness.step(brightnessTarget); }
    void addVoice(Slot& slot, KeysVoice& voice, float& sum) const {
        voice.amplitude *= slot.releasing ? releaseFactor : decayFactor;
        voice.modulation *= modulationDecayFactor;
        if (voice.amplitude < 1e-4f) {
            slot.active = false;
            return;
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
};

QUENLAR_KERNEL_BODY void KeysDsp::processBlock(float* const* channels, int numChannels, int numSamples,
                                               const MidiEventCompact* events, int numEvents) {
    const float rate = static_cast<float>(sampleRate);
    const float decayMs = param(DecayMs);
    const Renderer renderer{*this,
                            param(Brightness),
                            smoothingCoefficient(msToSeconds(decayMs), sampleRate),
                            std::exp(-1.0f / (decayMs * 0.35f * 0.001f * rate)),
                            smoothingCoefficient(msToSeconds(param(ReleaseMs)), sampleRate)};
    renderVoices(renderer, channels, numChannels, numSamples, events, numEvents);
}

QUENLAR_DEFINE_PROCESS_MIDI(KeysDsp)

} // namespace quenlar::engine
