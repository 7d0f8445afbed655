#pragma once
// "bass": monophonic legato bass synthesiser. A sawtooth or square oscillator
// and a sine sub oscillator an octave down, a resonant low-pass with a
// decaying filter envelope, and a tanh output stage.

#include "engine/dsp/Biquad.h"
#include "engine/dsp/InstrumentDsp.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/Smoother.h"

#include <cstdint>

namespace quenlar::engine {

class BassSynthDsp final : public InstrumentDsp {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -6.0f},
        {"cutoffHz", 100.0f, 8000.0f, 900.0f},
        {"resonance", 0.5f, 8.0f, 1.2f},
        {"envDecayMs", 30.0f, 2000.0f, 300.0f},
        {"sub", 0.0f, 1.0f, 0.5f},
        {"square", 0.0f, 1.0f, 0.0f},
    };

    BassSynthDsp() : InstrumentDsp(kParams, std::size(kParams)) {}

    const char* type() const override { return "bass"; }
    void prepare(double sampleRate, int maxBlock) override;
    void processMidi(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                     int numEvents) override;
    void reset() override;
    std::int64_t noteSoundSamples(int note, std::int64_t heldSamples, double sampleRate) const override;
    // The held note fades with the fixed 80 ms release.
    void allNotesOff() override { gate = false; }

private:
    QUENLAR_DECLARE_MIDI_KERNELS;

    Biquad filter;            // low-pass, recomputed every 32 samples
    Biquad::State filterState;
    bool gate = false;
    std::uint8_t note = 0;    // the note the gate belongs to
    double frequency = 0.0;   // Hz
    float velocity = 0.0f;
    float amplitude = 0.0f;
    float filterEnvelope = 0.0f;
    double phase = 0.0;       // cycles, never wrapped: only its fractional part is used
    double subPhase = 0.0;    // cycles, 0..1
    Smoother gain;            // linear output gain, 15 ms
    Smoother cutoff;          // Hz, control rate, 30 ms
};

} // namespace quenlar::engine
