#include "engine/offline/DitherNoise.h"

#include <algorithm>

namespace quenlar::engine {

namespace {

constexpr int kShift = 397;
constexpr std::uint32_t kMatrix = 0x9908B0DFu;
constexpr std::uint32_t kUpper = 0x80000000u;
constexpr std::uint32_t kLower = 0x7FFFFFFFu;
// The largest float below 1: where a word rounds up to 2^32.
constexpr float kBelowOne = 1.0f - 1.0f / 16777216.0f;

inline std::uint32_t twisted(std::uint32_t current, std::uint32_t following, std::uint32_t far) {
    const std::uint32_t y = (current & kUpper) | (following & kLower);
    return far ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrix : 0u);
}

} // namespace

DitherNoise::DitherNoise(std::uint32_t seed) {
    state_[0] = seed;
    for (int i = 1; i < kWords; ++i)
        state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
}

void DitherNoise::refill() {
    // The generator's next 624 words: the twist in its three ranges of wrap-around.
    int i = 0;
    for (; i < kWords - kShift; ++i)
        state_[i] = twisted(state_[i], state_[i + 1], state_[i + kShift]);
    for (; i < kWords - 1; ++i)
        state_[i] = twisted(state_[i], state_[i + 1], state_[i + kShift - kWords]);
    state_[kWords - 1] = twisted(state_[kWords - 1], state_[0], state_[kShift - 1]);

    constexpr float kScale = 1.0f / 4294967296.0f; // 2^-32: exact, as the library's division by 2^32
    for (int k = 0; k < kWords; ++k) {
        std::uint32_t y = state_[k];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9D2C5680u;
        y ^= (y << 15) & 0xEFC60000u;
        y ^= y >> 18;
        ready_[k] = std::min(static_cast<float>(y) * kScale, kBelowOne);
    }
    next_ = 0;
}

void DitherNoise::draw(float* out, std::size_t count) {
    while (count > 0) {
        if (next_ == kWords)
            refill();
        const std::size_t n = std::min(count, static_cast<std::size_t>(kWords - next_));
        std::copy(ready_ + next_, ready_ + next_ + n, out);
        next_ += static_cast<int>(n);
        out += n;
        count -= n;
    }
}

} // namespace quenlar::engine
