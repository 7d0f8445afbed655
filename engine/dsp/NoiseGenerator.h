#pragma once
// Linear congruential noise source. Real-time safe.

#include <cstdint>

namespace quenlar::engine {

// u <- u * 1664525 + 1013904223 (mod 2^32); each sample is float(u) / 2^31 - 1,
// in [-1, 1). The seed is chosen by the processor that owns it.
struct NoiseGenerator {
    std::uint32_t state = 0;

    float next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state) / 2147483648.0f - 1.0f;
    }
};

} // namespace quenlar::engine
