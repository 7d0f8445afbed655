#pragma once
// Control side (the offline note chase); allocates.

#include "engine/dsp/NoteSound.h"

#include <cstdint>
#include <unordered_map>

namespace quenlar::engine {

// The steps an exponential decay of the built-in instruments takes, in single
// precision as they take it (x <- x * factor, then x < floor ends it), from a
// level until it ends: the first k >= 1 whose x_k is below the floor.
class DecayCount {
public:
    DecayCount(float factor, float floor);

    // The count itself, stepping the decay (kept per start level).
    std::int64_t exact(float from);
    // Bounds of exact(from) without stepping: each product rounds by at most
    // half a unit in the last place, so x_k lies between from * (factor *
    // (1 -+ 2^-24))^k.
    NoteSound::Span bounds(float from) const;

private:
    float factor;
    float floor;
    double fastest = 0.0; // log of the largest per-step fall: factor * (1 - 2^-24)
    double slowest = 0.0; // log of the smallest: factor * (1 + 2^-24)
    std::unordered_map<float, std::int64_t> counted;
};

} // namespace quenlar::engine
