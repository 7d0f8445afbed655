#pragma once
// The play head every hosted plugin instance is given: it reports the
// PlayContext of the block being processed on the calling thread. Outside a
// block (a state read's parameter flush on the message thread) it reports
// nothing.

#include "engine/dsp/PlayContext.h"
#include "engine/plugin_sandbox/ShmRegion.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace quenlar::engine {

class PlayContextHead final : public juce::AudioPlayHead {
public:
    // Processing thread, around one processBlock: the block's context, for
    // getPosition calls on this thread. No allocation.
    class Scope {
    public:
        explicit Scope(const PlayContext& context) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const PlayContext* previous;
    };

    juce::Optional<PositionInfo> getPosition() const override;
};

// The one play head, shared by every instance (it keeps no state of its own).
PlayContextHead& playContextHead();

// The context in its form in the exchange block, and back; a block whose
// context was never written reads as a stopped transport at 120 bpm.
void writeShmContext(ShmProcessContext& out, const PlayContext& context) noexcept;
PlayContext readShmContext(const ShmProcessContext& in) noexcept;

} // namespace quenlar::engine
