// Real-time code: process and processMidi run on the audio thread or a mix worker;
// no locks, no allocation. The note chase (noteSound, notesSoundingAt) is control
// side: an offline job's thread, before its first block; it allocates.
#include "engine/dsp/PadDsp.h"

#include "engine/dsp/AttackReleaseSound.h"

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
    prepareGain();
    pole.coefficient = smoothingCoefficient(msToSeconds(30.0f), sampleRate);
    reset();
}

void PadDsp::reset() {
    pool.clear();
    voices.fill(PadVoice{});
    snapGain();
    pole.snap(poleOf(param(CutoffHz), sampleRate));
}

float PadDsp::attackStep() const {
    return 1.0f / std::max(msToSeconds(param(AttackMs)) * static_cast<float>(sampleRate), 1.0f);
}

float PadDsp::releaseFactor() const {
    return smoothingCoefficient(msToSeconds(param(ReleaseMs)), sampleRate);
}

std::unique_ptr<NoteSound> PadDsp::noteSound() const {
    return std::make_unique<AttackReleaseSound>(attackStep(), releaseFactor());
}

// One block's constants and the per-voice sound.
struct PadDsp::Renderer {
    PadDsp& self;
    float attackStep;
    float releaseFactor;
    float poleTarget;
    double below; // 1 - detune
    double above; // 1 + detune
    float p = 0.0f; // this sample's pole

    void noteEvent(const MidiEventCompact& e) {
        NoteEventCursor::playNote(self.pool, e, [&](int v) {
            PadVoice& voice = self.voices[v];
            voice = PadVoice{};
            voice.velocity = velocityLevel(e.value);
            voice.increment = noteFrequency(e.number) / self.sampleRate;
        });
    }
    void beginSample() { p = self.pole.step(poleTarget); }
    void addVoice(Slot& slot, PadVoice& voice, float& sum) const {
        if (!stepAttackRelease(slot, voice.envelope, attackStep, releaseFactor))
            return;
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
};

QUENLAR_KERNEL_BODY void PadDsp::processBlock(float* const* channels, int numChannels, int numSamples,
                                              const MidiEventCompact* events, int numEvents) {
    const double detune = param(Detune);
    const Renderer renderer{*this,
                            attackStep(),
                            releaseFactor(),
                            poleOf(param(CutoffHz), sampleRate),
                            1.0 - detune,
                            1.0 + detune};
    renderVoices(renderer, channels, numChannels, numSamples, events, numEvents);
}

QUENLAR_DEFINE_PROCESS_MIDI(PadDsp)

} // namespace quenlar::engine
