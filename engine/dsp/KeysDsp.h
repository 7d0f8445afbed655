#pragma once
// "keys": 16-voice two-operator FM electric piano with decaying brightness.

#include "engine/dsp/PolyInstrumentDsp.h"

namespace quenlar::engine {

// The sound of one "keys" voice.
struct KeysVoice {
    float velocity = 0.0f;
    float amplitude = 0.0f;      // tone envelope: decayMs while held, releaseMs once released
    float modulation = 0.0f;     // FM index and tine envelope, about three times faster
    double carrierPhase = 0.0;   // radians
    double modulatorPhase = 0.0; // radians
    double increment = 0.0;      // radians per sample, both operators
};

class KeysDsp final : public PolyInstrumentDsp<KeysVoice, 16> {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -6.0f},
        {"brightness", 0.2f, 4.0f, 1.6f},
        {"decayMs", 100.0f, 4000.0f, 1200.0f},
        {"releaseMs", 5.0f, 2000.0f, 150.0f},
    };

    KeysDsp() : PolyInstrumentDsp(kParams, std::size(kParams)) {}

    const char* type() const override { return "keys"; }
    void prepare(double sampleRate, int maxBlock) override;
    void processMidi(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                     int numEvents) override;
    void reset() override;

private:
    struct Renderer;

    std::unique_ptr<NoteSound> noteSound() const override;
    // The amplitude's factors for the parameters now (every block reads them).
    float decayFactor() const;
    float releaseFactor() const;
    QUENLAR_DECLARE_MIDI_KERNELS;

    Smoother brightness; // FM depth, 30 ms
};

} // namespace quenlar::engine
