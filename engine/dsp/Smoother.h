#pragma once
// One-pole parameter smoother. Real-time safe.

#include "engine/dsp/DspMath.h"

namespace quenlar::engine {

// Glides a value toward its target: s <- c*s + (1 - c)*target per step.
// Per-sample smoothers step once per sample, control-rate smoothers once per
// 32-sample chunk; only the coefficient differs. Owned by one processor and
// touched only by its processing thread (and by prepare/reset).
struct Smoother {
    float state = 0.0f;
    float coefficient = 0.0f;

    float step(float target) {
        state = std::fma(coefficient, state, (1.0f - coefficient) * target);
        return state;
    }
    // Jumps to the target, so processing starts without a ramp.
    void snap(float target) { state = target; }
    float value() const { return state; }
};

} // namespace quenlar::engine
