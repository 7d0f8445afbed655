#pragma once
// "synth": 16-voice sine instrument with a linear attack and an exponential release.

#include "engine/dsp/InstrumentDsp.h"
#include "engine/dsp/Smoother.h"
#include "engine/dsp/VoicePool.h"

#include <array>

namespace quenlar::engine {

class SynthDsp final : public InstrumentDsp {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -6.0f},
        {"attackMs", 1.0f, 200.0f, 5.0f},
        {"releaseMs", 5.0f, 2000.0f, 80.0f},
    };
    static constexpr int kVoices = 16;

    SynthDsp() : InstrumentDsp(kParams, std::size(kParams)) {}

    const char* type() const override { return "synth"; }
    void prepare(double sampleRate, int maxBlock) override;
    void processMidi(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                     int numEvents) override;
    void reset() override;
    void allNotesOff() override { pool.releaseAll(); }

private:
    struct Voice {
        float velocity = 0.0f;
        float envelope = 0.0f;
        double phase = 0.0;     // radians
        double increment = 0.0; // radians per sample
    };

    VoicePool<kVoices> pool;
    std::array<Voice, kVoices> voices{};
    Smoother gain; // linear output gain, 15 ms
};

} // namespace quenlar::engine
