#pragma once
// "pluck": 8-voice plucked string (Karplus-Strong) excited by a filtered noise burst.

#include "engine/dsp/NoiseGenerator.h"
#include "engine/dsp/PolyInstrumentDsp.h"

#include <cstdint>
#include <vector>

namespace quenlar::engine {

// The string of one "pluck" voice.
struct PluckVoice {
    std::vector<float> string; // sized in prepare: rate / 25 + 4, so down to about 25 Hz
    std::uint32_t period = 2;  // loop length in samples, at most string.size() - 1
    std::uint32_t index = 0;   // read position in the loop
    std::uint32_t age = 0;     // samples since the pluck
};

// Released strings only damp faster; there is no envelope to cut them.
class PluckDsp final : public PolyInstrumentDsp<PluckVoice, 8> {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -6.0f},
        {"damp", 0.9f, 0.999f, 0.995f},
        {"brightness", 500.0f, 12000.0f, 4000.0f},
    };
    static constexpr std::uint32_t kNoiseSeed = 0x2545F491u;

    PluckDsp() : PolyInstrumentDsp(kParams, std::size(kParams)) {}

    const char* type() const override { return "pluck"; }
    void prepare(double sampleRate, int maxBlock) override;
    void processMidi(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                     int numEvents) override;
    void reset() override;
    // The age in samples past which a voice stops: a note lasts at most five seconds.
    std::uint32_t lastAge() const;

private:
    struct Renderer;
    QUENLAR_DECLARE_MIDI_KERNELS;

    std::unique_ptr<NoteSound> noteSound() const override;
    void pluck(int voice, int note, int velocity);

    NoiseGenerator noise; // runs on from note to note; reset restarts it
};

} // namespace quenlar::engine
