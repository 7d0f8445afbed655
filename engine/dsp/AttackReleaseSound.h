#pragma once
// Control side (the offline note chase); allocates.

#include "engine/dsp/DecayCount.h"
#include "engine/dsp/NoteSound.h"
#include "engine/dsp/StepSequence.h"
#include "engine/dsp/VoicePool.h"

namespace quenlar::engine {

// How long a voice of "synth" or "pad" sounds: its envelope (stepAttackRelease)
// rises by the attack step in each sample it is held, from 0 up to 1, and from
// its note-off on falls by the release factor in each sample until it is
// below 1e-4, in that sample the voice ends.
class AttackReleaseSound final : public NoteSound {
public:
    AttackReleaseSound(float attackStep, float releaseFactor);

    Span span(int note, std::int64_t held) override;
    std::int64_t exact(int note, std::int64_t held) override;

private:
    // One sample of a held voice, as the instrument steps it.
    struct Attack {
        float step;
        float operator()(float envelope) const {
            struct {
                bool active = true;
                bool releasing = false;
            } slot;
            stepAttackRelease(slot, envelope, step, 1.0f);
            return envelope;
        }
    };

    StepSequence<Attack> attack;
    DecayCount release;
};

} // namespace quenlar::engine
