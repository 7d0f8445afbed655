#pragma once
// The random values of the export dither, produced a block at a time.

#include <cstddef>
#include <cstdint>

namespace quenlar::engine {

// The sequence that std::uniform_real_distribution<float>(0, 1) draws from a
// std::mt19937 seeded with `seed` (as the standard library shipped with the
// engine's compiler computes it: the word rounded to float, times 2^-32, the
// value 1 taken down to the float below it), in the same order. Where the
// library draws one word per call, this twists the generator's 624 words at
// once and tempers and scales them in one pass, eight words at a time in both
// compiled forms (KernelPath). Not thread-safe; the thread that runs an export
// owns its noise.
class DitherNoise {
public:
    explicit DitherNoise(std::uint32_t seed);

    // Writes the next `count` values, each in [0, 1).
    void draw(float* out, std::size_t count);

private:
    static constexpr int kWords = 624;
    void refill();

    std::uint32_t state_[kWords];
    float ready_[kWords];
    int next_ = kWords; // first value of ready_ not yet handed out
};

} // namespace quenlar::engine
