#pragma once
// "pad": 8-voice pad of three detuned sawtooth oscillators through a one-pole low-pass.

#include "engine/dsp/PolyInstrumentDsp.h"

namespace quenlar::engine {

// The sound of one "pad" voice.
struct PadVoice {
    float velocity = 0.0f;
    float envelope = 0.0f;
    float lowPass = 0.0f;                  // one-pole filter state
    double phases[3] = {0.0, 0.33, 0.61}; // cycles, 0..1; spread so the saws do not start aligned
    double increment = 0.0;                // cycles per sample
};

class PadDsp final : public PolyInstrumentDsp<PadVoice, 8> {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -8.0f},
        {"attackMs", 1.0f, 4000.0f, 800.0f},
        {"releaseMs", 10.0f, 8000.0f, 1200.0f},
        {"cutoffHz", 200.0f, 12000.0f, 1800.0f},
        {"detune", 0.0f, 0.02f, 0.007f},
    };

    PadDsp() : PolyInstrumentDsp(kParams, std::size(kParams)) {}

    const char* type() const override { return "pad"; }
    void prepare(double sampleRate, int maxBlock) override;
    void processMidi(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                     int numEvents) override;
    void reset() override;

private:
    struct Renderer;

    std::unique_ptr<NoteSound> noteSound() const override;
    // The envelope's steps for the parameters now (every block reads them).
    float attackStep() const;
    float releaseFactor() const;
    QUENLAR_DECLARE_MIDI_KERNELS;

    Smoother pole; // low-pass pole derived from cutoffHz, 30 ms
};

} // namespace quenlar::engine
