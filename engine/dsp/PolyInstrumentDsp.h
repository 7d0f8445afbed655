#pragma once
// Common skeleton of the polyphonic instruments "synth", "keys", "pad" and "pluck".
// Real-time code: renderVoices runs on the audio thread or a mix worker; no locks,
// no allocation. The note chase (notesSoundingAt, noteSoundSamples) is control
// side: an offline job's thread; it allocates.

#include "engine/dsp/InstrumentDsp.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/NoteEventCursor.h"
#include "engine/dsp/NoteSound.h"
#include "engine/dsp/Smoother.h"
#include "engine/dsp/StereoChannels.h"
#include "engine/dsp/VoiceChase.h"
#include "engine/dsp/VoicePool.h"

#include <array>
#include <memory>

namespace quenlar::engine {

// An instrument of N voices, each with its sound state of type Voice, indexed like
// the pool's slots, and an output gain that is parameter 0 ("gainDb"). The
// instrument's processBlock hands renderVoices a renderer holding the block's
// constants, with
//   void noteEvent(const MidiEventCompact&)     applies one note event,
//   void beginSample()                          steps the instrument-wide smoothers,
//   void addVoice(Slot&, Voice&, float& sum)    plays one active voice for one sample.
template <class Voice, int N>
class PolyInstrumentDsp : public InstrumentDsp {
public:
    static constexpr int kVoices = N;
    using Slot = typename VoicePool<N>::Slot;

    void allNotesOff() override { pool.releaseAll(); }
    // The note chase: the instrument's voice pool over the notes, each voice
    // sounding as noteSound says.
    std::vector<bool> notesSoundingAt(const std::vector<NoteStart>& notes, std::int64_t at,
                                      double) const override {
        const std::unique_ptr<NoteSound> sound = noteSound();
        return chaseVoices<N>(*sound, notes, at);
    }
    std::int64_t noteSoundSamples(int note, std::int64_t heldSamples, double) const override {
        return noteSound()->exact(note, heldSamples);
    }

protected:
    using InstrumentDsp::InstrumentDsp;

    // The note chase (control side): how long a voice sounds, with the parameters now.
    virtual std::unique_ptr<NoteSound> noteSound() const = 0;

    // prepare, after storeSampleRate: the output gain's 15 ms coefficient.
    void prepareGain() { gain.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate); }
    // reset: the output gain jumps to its parameter.
    void snapGain() { gain.snap(dbToGain(param(0))); }

    // For each sample: the events due are applied, the sample begins, the active
    // voices are summed in voice order, the output gain steps, and the sum times the
    // gain is added to channels 0 and 1 when present. With no channels everything
    // still advances; a block of no samples changes nothing.
    template <class Renderer>
    [[gnu::always_inline]] void renderVoices(Renderer block, float* const* channels, int numChannels,
                                             int numSamples, const MidiEventCompact* events, int numEvents) {
        if (numSamples <= 0)
            return;
        const StereoChannels io(channels, numChannels);
        const float gainTarget = dbToGain(param(0));
        NoteEventCursor cursor(events, numEvents);
        const auto apply = [&block](const MidiEventCompact& e) { block.noteEvent(e); };
        for (int i = 0; i < numSamples; ++i) {
            cursor.applyDue(i, apply);
            block.beginSample();
            float sum = 0.0f;
            for (int v = 0; v < N; ++v)
                if (pool[v].active)
                    block.addVoice(pool[v], voices[v], sum);
            const float out = sum * gain.step(gainTarget);
            for (float* ch : io.ch)
                if (ch != nullptr)
                    ch[i] += out;
        }
    }

    VoicePool<N> pool;
    std::array<Voice, N> voices{};
    Smoother gain; // linear output gain, 15 ms
};

} // namespace quenlar::engine
