// Real-time code: process and processMidi run on the audio thread or a mix worker;
// no locks, no allocation. The note chase (noteSound, notesSoundingAt) is control
// side: an offline job's thread, before its first block; it allocates.
#include "engine/dsp/KeysDsp.h"

#include "engine/dsp/DecayCount.h"
#include "engine/dsp/StepSequence.h"

namespace quenlar::engine {

namespace {
enum : std::size_t { GainDb, Brightness, DecayMs, ReleaseMs };

constexpr float kSilent = 1e-4f; // a voice's amplitude below this ends it

// How long a "keys" voice sounds: its amplitude starts at 1 and is multiplied
// in each sample by the decay factor while held and by the release factor from
// the note-off's sample on; in the sample it falls below 1e-4 the voice ends.
class KeysSound final : public NoteSound {
public:
    KeysSound(float decayFactor, float releaseFactor)
        : held(1.0f, Decay{decayFactor}), decay(decayFactor, kSilent), release(releaseFactor, kSilent),
          whileHeld(decay.bounds(1.0f)) {}

    Span span(int, std::int64_t h) override {
        if (h >= whileHeld.most)
            return whileHeld; // it ends held
        if (h < whileHeld.least)
            return releasedAfter(h, release.bounds(held.at(h)));
        const std::int64_t end = exact(0, h);
        return {end, end};
    }
    std::int64_t exact(int, std::int64_t h) override {
        const std::int64_t heldEnd = decay.exact(1.0f);
        if (h >= heldEnd)
            return heldEnd;
        const std::int64_t steps = release.exact(held.at(h));
        return steps >= IDsp::kSoundsOn - h ? IDsp::kSoundsOn : h + steps;
    }

private:
    struct Decay {
        float factor;
        float operator()(float amplitude) const { return amplitude * factor; }
    };

    static Span releasedAfter(std::int64_t h, Span steps) {
        const auto plus = [h](std::int64_t n) { return n >= IDsp::kSoundsOn - h ? IDsp::kSoundsOn : h + n; };
        return {plus(steps.least), plus(steps.most)};
    }

    StepSequence<Decay> held; // the amplitude after k held samples
    DecayCount decay;
    DecayCount release;
    Span whileHeld; // bounds of the samples a note held on sounds
};

} // namespace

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

float KeysDsp::decayFactor() const { return smoothingCoefficient(msToSeconds(param(DecayMs)), sampleRate); }

float KeysDsp::releaseFactor() const { return smoothingCoefficient(msToSeconds(param(ReleaseMs)), sampleRate); }

std::unique_ptr<NoteSound> KeysDsp::noteSound() const {
    return std::make_unique<KeysSound>(decayFactor(), releaseFactor());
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
                            decayFactor(),
                            std::exp(-1.0f / (decayMs * 0.35f * 0.001f * rate)),
                            releaseFactor()};
    renderVoices(renderer, channels, numChannels, numSamples, events, numEvents);
}

QUENLAR_DEFINE_PROCESS_MIDI(KeysDsp)

} // namespace quenlar::engine
