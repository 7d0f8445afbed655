#pragma once
// Common base of the built-in instruments: they play MIDI events, and a block
// without events is a block with an empty event list.

#include "engine/dsp/DspBase.h"

namespace quenlar::engine {

class InstrumentDsp : public DspBase {
public:
    bool isInstrument() const final { return true; }
    void process(float* const* channels, int numChannels, int numSamples) final {
        processMidi(channels, numChannels, numSamples, nullptr, 0);
    }

protected:
    using DspBase::DspBase;

    // noteSoundSamples of a note that sounds until its note-off and then for
    // `releaseSamples` more.
    static std::int64_t releasedAfter(std::int64_t heldSamples, std::int64_t releaseSamples) {
        return heldSamples >= kSoundsOn - releaseSamples ? kSoundsOn : heldSamples + releaseSamples;
    }
};

} // namespace quenlar::engine
