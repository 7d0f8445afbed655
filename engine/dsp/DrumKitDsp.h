#pragma once
// "drumkit": 8-voice synthesised drum kit on the General MIDI drum layout.

#include "engine/dsp/InstrumentDsp.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/NoiseGenerator.h"
#include "engine/dsp/Smoother.h"
#include "engine/dsp/VoicePool.h"

#include <array>
#include <cstdint>

namespace quenlar::engine {

// Every note-on starts a one-shot hit that plays to its fixed end: note-offs
// are ignored and allNotesOff keeps the default (nothing), so hits ring out.
class DrumKitDsp final : public InstrumentDsp {
public:
    static constexpr ParamSpec kParams[] = {
        {"gainDb", -24.0f, 6.0f, -6.0f},
        {"tune", -12.0f, 12.0f, 0.0f},
        {"decay", 0.5f, 2.0f, 1.0f},
    };
    static constexpr int kVoices = 8;
    // The hi-hats' decay time constants, in seconds at decay scale 1.
    static constexpr float kClosedHatSeconds = 0.045f;
    static constexpr float kOpenHatSeconds = 0.28f;

    // The sound a note plays.
    enum Kind : int { Kick, Rim, Snare, Clap, Tom, ClosedHat, OpenHat, Cymbal, Tone };
    static Kind kindOf(int note);
    // Base pitch of toms and plain tones (Hz); 100 for the other kinds.
    static float toneOf(int note);

    DrumKitDsp() : InstrumentDsp(kParams, std::size(kParams)) {}

    const char* type() const override { return "drumkit"; }
    void prepare(double sampleRate, int maxBlock) override;
    void processMidi(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                     int numEvents) override;
    void reset() override;
    // The note chase: the kit's voice pool over the hits, each to its end.
    std::vector<bool> notesSoundingAt(const std::vector<NoteStart>& notes, std::int64_t at,
                                      double sampleRate) const override;
    std::int64_t noteSoundSamples(int note, std::int64_t heldSamples, double sampleRate) const override;
    // Seconds after its note-on when a hit of `kind` ends, at decay scale `decayScale`.
    static float hitSeconds(Kind kind, float decayScale);

private:
    QUENLAR_DECLARE_MIDI_KERNELS;

    struct Voice {
        Kind kind = Kick;
        float velocity = 0.0f;
        float tone = 100.0f;
        std::uint32_t counter = 0; // samples since the hit
        double phase = 0.0;        // radians
        float noiseFilter = 0.0f;  // one-pole low-pass of the noise; noise minus it is high-passed
        NoiseGenerator noise{1};   // seeded from the note, so a note always sounds the same
    };

    // One sample of a sounding voice; clears `active` after the hit's last sample.
    float render(Voice& voice, bool& active, float tuneFactor, float decayScale);

    VoicePool<kVoices> pool; // note-offs never reach it
    std::array<Voice, kVoices> voices{};
    Smoother gain; // linear output gain, 15 ms
};

} // namespace quenlar::engine
