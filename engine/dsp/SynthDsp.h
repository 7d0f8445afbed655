#pragma once
// "synth": 16-voice sine instrument with a linear attack and an exponential release.

#include "engine/dsp/PolyInstrumentDsp.h"

namespace quenlar::engine {

// The sound of one "synth" voice.
struct SynthVoice {
    float velocity = 0.0f;
    float envelope = 0.0f;
    double phase = 0.0;     // radians
    double increment = 0.0; // radians per sample
};

class SynthDsp final : public PolyInstrumentDsp<SynthVoice, 16> {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -6.0f},
        {"attackMs", 1.0f, 200.0f, 5.0f},
        {"releaseMs", 5.0f, 2000.0f, 80.0f},
    };

    SynthDsp() : PolyInstrumentDsp(kParams, std::size(kParams)) {}

    const char* type() const override { return "synth"; }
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
};

} // namespace quenlar::engine
