// Real-time code: process and processMidi run on the audio thread or a mix worker;
// no locks, no allocation.
#include "engine/dsp/BassSynthDsp.h"

#include "engine/dsp/NoteEventCursor.h"
#include "engine/dsp/StereoChannels.h"

namespace quenlar::engine {

namespace {
// Indices into kParams, in the same order as the header's table, so param(CutoffHz) reads the
// "cutoffHz" entry and param(Square) the "square" entry.
enum : std::size_t { GainDb, CutoffHz, Resonance, EnvDecayMs, Sub, Square };
}

// The coefficients are set for the new rate before reset snaps the smoothers, so the first block
// starts at the current parameter values with no glide.
void BassSynthDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    gain.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    cutoff.coefficient = controlRateCoefficient(msToSeconds(30.0f), sampleRate);
    reset();
}

// With the gate off and the amplitude at zero, processBlock outputs silence until the next
// note-on; both oscillator phases restart at zero.
void BassSynthDsp::reset() {
    filterState = {};
    gate = false;
    amplitude = 0.0f;
    filterEnvelope = 0.0f;
    phase = 0.0;
    subPhase = 0.0;
    gain.snap(dbToGain(param(GainDb)));
    cutoff.snap(param(CutoffHz));
}

// The note sounds while its gate is on and fades with the fixed 80 ms release
// below 1e-4 after it.
std::int64_t BassSynthDsp::noteSoundSamples(int, std::int64_t heldSamples, double) const {
    // The release uses the same 80 ms factor and 1e-4 floor as the release branch of processBlock,
    // so this count matches the samples the kernel actually sounds.
    return releasedAfter(heldSamples, decaySamples(smoothingCoefficient(msToSeconds(80.0f), sampleRate), 1e-4f));
}

QUENLAR_KERNEL_BODY void BassSynthDsp::processBlock(float* const* channels, int numChannels, int numSamples,
                                                const MidiEventCompact* events, int numEvents) {
    if (numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    const float rate = static_cast<float>(sampleRate);
    const float gainTarget = dbToGain(param(GainDb));
    const float envelopeDecay = smoothingCoefficient(msToSeconds(param(EnvDecayMs)), sampleRate);
    const float releaseFactor = smoothingCoefficient(msToSeconds(80.0f), sampleRate);
    // The attack is a linear ramp to 1 over about 3 ms; at 48000 Hz that is 144 samples, a step of
    // about 0.00694. The max with 1 caps the step at 1 for very low rates.
    const float attackStep = 1.0f / std::max(rate * 0.003f, 1.0f);
    const double sub = param(Sub);
    const bool square = param(Square) > 0.5f;
    const float maxFilterHz = 0.45f * rate;

    NoteEventCursor cursor(events, numEvents);
    const auto apply = [&](const MidiEventCompact& e) {
        if (NoteEventCursor::isNoteOn(e)) {
            // Legato: a new note takes over pitch and filter envelope, not the amplitude.
            note = e.number;
            frequency = noteFrequency(e.number);
            velocity = velocityLevel(e.value);
            gate = true;
            filterEnvelope = 1.0f;
        } else if (e.number == note) {
            gate = false;
        }
    };

    for (int j = 0; j < numSamples; ++j) {
        // Events due at sample j are applied before the sample is made, so a note-on sounds from
        // its own offset.
        cursor.applyDue(j, apply);
        const float e = filterEnvelope;
        // The filter is redesigned once per kControlChunk samples. It uses the envelope value from
        // before this sample's decay.
        if (j % kControlChunk == 0) {
            const float k = cutoff.step(param(CutoffHz));
            // As the envelope goes from 0 to 1, the cutoff moves from 0.2x to 2x the smoothed
            // cutoff; 900 Hz at e = 1 gives 1800 Hz. The inner max keeps the clamp range valid
            // when maxFilterHz is below 60 Hz.
            const float hz = std::clamp(k * std::fma(1.8f, e, 0.2f), 60.0f, std::max(maxFilterHz, 60.0f));
            filter = Biquad::lowPass(hz, param(Resonance), sampleRate);
        }
        filterEnvelope = e * envelopeDecay;

        bool sounding;
        if (gate) {
            amplitude += attackStep;
            if (amplitude >= 1.0f)
                amplitude = 1.0f;
            sounding = amplitude > 1e-4f;
        } else {
            // Once the release has taken the amplitude to 1e-4 or below, the voice stops producing
            // output and stops advancing its phases.
            amplitude *= releaseFactor;
            sounding = amplitude > 1e-4f;
        }

        float out = 0.0f;
        if (sounding) {
            const double osc = phase - std::floor(phase);
            // The saw is 2 * osc - 1, in the range -1..1. The square is +1 for the first half of
            // each cycle and -1 for the second.
            const float raw = square ? (osc < 0.5 ? 1.0f : -1.0f) : static_cast<float>(2.0 * osc - 1.0);
            const float x = filter.process(filterState, raw);
            const float subTone = static_cast<float>(sub * std::sin(kTwoPi * subPhase));
            // The sub tone joins after the filter, so only the main oscillator is filtered; tanh
            // then saturates the sum.
            const float y = std::tanh((subTone + x) * 1.6f);
            out = amplitude * y * velocity;
            phase += frequency / sampleRate;
            // The sub runs at half the frequency, an octave down. It is wrapped because it feeds
            // sin directly, while phase is only ever read through its fractional part.
            subPhase += frequency * 0.5 / sampleRate;
            if (subPhase >= 1.0)
                subPhase -= 1.0;
        }
        // The gain smoother steps on every sample, even during silence, so it keeps approaching
        // its target.
        out *= gain.step(gainTarget);
        // Output is added to what the channels already hold; null channels are skipped.
        for (float* ch : io.ch)
            if (ch != nullptr)
                ch[j] += out;
    }
}

QUENLAR_DEFINE_PROCESS_MIDI(BassSynthDsp)

} // namespace quenlar::engine
