#include "engine/offline/DitherNoise.h"

#include "engine/dsp/KernelPath.h"

#include <algorithm>
#include <cstring>

namespace quenlar::engine {

namespace {

constexpr int kWords = 624;
constexpr int kShift = 397;
constexpr std::uint32_t kMatrix = 0x9908B0DFu;
constexpr std::uint32_t kUpper = 0x80000000u;
constexpr std::uint32_t kLower = 0x7FFFFFFFu;
// The largest float below 1: where a word rounds up to 2^32.
constexpr float kBelowOne = 1.0f - 1.0f / 16777216.0f;
constexpr float kScale = 1.0f / 4294967296.0f; // 2^-32: exact, as the library's division by 2^32

// Eight words or values at a time; each form of the kernels below compiles
// them to its own registers (two 128-bit halves on the baseline).
constexpr int kLanes = 8;
using Words = std::uint32_t __attribute__((vector_size(4 * kLanes)));
using Values = float __attribute__((vector_size(4 * kLanes)));

inline std::uint32_t twisted(std::uint32_t current, std::uint32_t following, std::uint32_t far) {
    const std::uint32_t y = (current & kUpper) | (following & kLower);
    return far ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrix : 0u);
}

QUENLAR_KERNEL_BODY Words load(const std::uint32_t* at) {
    Words v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

QUENLAR_KERNEL_BODY Words twistedLanes(Words current, Words following, Words far) {
    const Words y = (current & kUpper) | (following & kLower);
    return far ^ (y >> 1) ^ (-(y & 1u) & kMatrix);
}

// Twists words [from, to) of the state: word i from words i, i + 1 and
// i + far (far is 397, or 397 - 624 once i + 397 wraps). Words i + 1 are not
// yet twisted and words i + far lie at least 227 words away, so eight words
// at a time read what the word-by-word twist reads.
QUENLAR_KERNEL_BODY void twistRange(std::uint32_t* state, int from, int to, int far) {
    int i = from;
    for (; i + kLanes <= to; i += kLanes) {
        const Words next = twistedLanes(load(state + i), load(state + i + 1), load(state + i + far));
        std::memcpy(state + i, &next, sizeof next);
    }
    for (; i < to; ++i)
        state[i] = twisted(state[i], state[i + 1], state[i + far]);
}

// The generator's next 624 words, tempered and scaled to [0, 1) as the
// library's uniform_real_distribution<float> scales them.
QUENLAR_KERNEL_BODY void refillBody(std::uint32_t* state, float* ready) {
    twistRange(state, 0, kWords - kShift, kShift);
    twistRange(state, kWords - kShift, kWords - 1, kShift - kWords);
    state[kWords - 1] = twisted(state[kWords - 1], state[0], state[kShift - 1]);

    static_assert(kWords % kLanes == 0);
    for (int k = 0; k < kWords; k += kLanes) {
        Words y = load(state + k);
        y ^= y >> 11;
        y ^= (y << 7) & 0x9D2C5680u;
        y ^= (y << 15) & 0xEFC60000u;
        y ^= y >> 18;
        // Rounded to the nearest float, as a scalar conversion rounds it.
        const Values scaled = __builtin_convertvector(y, Values) * kScale;
        const Values value = scaled < kBelowOne ? scaled : Values{} + kBelowOne;
        std::memcpy(ready + k, &value, sizeof value);
    }
}

} // namespace

DitherNoise::DitherNoise(std::uint32_t seed) {
    state_[0] = seed;
    for (int i = 1; i < kWords; ++i)
        state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
}

void DitherNoise::refill() {
    inKernelForm<refillBody>(state_, ready_);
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
