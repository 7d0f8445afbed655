#include "engine/dsp/AttackReleaseSound.h"

#include "engine/dsp/IDsp.h"

namespace quenlar::engine {

namespace {

constexpr float kSilent = 1e-4f; // stepAttackRelease's end

std::int64_t plus(std::int64_t held, std::int64_t steps) {
    return steps >= IDsp::kSoundsOn - held ? IDsp::kSoundsOn : held + steps;
}

} // namespace

AttackReleaseSound::AttackReleaseSound(float attackStep, float releaseFactor)
    : attack(0.0f, Attack{attackStep}), release(releaseFactor, kSilent) {}

// Held for `held` samples the envelope has taken that many attack steps; the
// note-off's sample is the release's first.
NoteSound::Span AttackReleaseSound::span(int, std::int64_t held) {
    if (held == IDsp::kSoundsOn)
        return {IDsp::kSoundsOn, IDsp::kSoundsOn};
    const Span after = release.bounds(attack.at(held));
    return {plus(held, after.least), plus(held, after.most)};
}

std::int64_t AttackReleaseSound::exact(int, std::int64_t held) {
    if (held == IDsp::kSoundsOn)
        return IDsp::kSoundsOn;
    return plus(held, release.exact(attack.at(held)));
}

} // namespace quenlar::engine
