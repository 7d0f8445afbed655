// The block kernels behind the processors: the eight-lane tanhf, the four-lane
// LFO sine and the delay-line read without divisions, each against the scalar
// function it stands for, in both compiled forms.

#include "engine/dsp/DspMath.h"
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/SineBlock.h"
#include "engine/dsp/TanhBlock.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace quenlar::engine::test {
namespace {

void tanhBaseline(float* x, int n) { tanhBlock(x, n); }
QUENLAR_FMA_KERNEL void tanhFma(float* x, int n) { tanhBlock(x, n); }
void sineBaseline(const double* x, double* out, int n) { sineBlock(x, out, n); }
QUENLAR_FMA_KERNEL void sineFma(const double* x, double* out, int n) { sineBlock(x, out, n); }

// Both forms where the CPU has the second.
std::vector<void (*)(float*, int)> tanhForms() {
    if (cpuSupportsFma())
        return {tanhBaseline, tanhFma};
    return {tanhBaseline};
}

std::vector<void (*)(const double*, double*, int)> sineForms() {
    if (cpuSupportsFma())
        return {sineBaseline, sineFma};
    return {sineBaseline};
}

// The library's tanhf with NaNs of any payload counted equal.
bool sameAsTanhf(float x, float got) {
    const float want = std::tanh(x);
    if (std::isnan(want))
        return std::isnan(got);
    return std::bit_cast<std::uint32_t>(want) == std::bit_cast<std::uint32_t>(got);
}

TEST(TanhBlock, EqualsTheLibraryTanhfBitForBit) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> inputs = {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::denorm_min(), 1e-38f, -1e-30f,
                                 0x1p-55f, 0x1.fffffep-56f, 0x1p-26f, 0x1p-25f, // tiny-argument limits
                                 0.1733f, 0.17328679f, 0.5198604f, 0.51986045f, // expm1 reduction limits, halved
                                 1.0f, 0x1.fffffep-1f, 9.3573f, 9.35736f, 22.0f, 0x1.5ffffep4f, 40.0f, 1e30f};
    // Every 4099th float of each sign: all exponents, the mantissa well spread.
    for (std::uint32_t bits = 0; bits < 0x7f800000u; bits += 4099u) {
        inputs.push_back(std::bit_cast<float>(bits));
        inputs.push_back(-std::bit_cast<float>(bits));
    }
    // Densely where the curve bends and the reduction changes form: |x| in [0.25, 23].
    for (float x = 0.25f; x < 23.0f; x = std::nextafter(x, 24.0f) + x * 0x1p-18f) {
        inputs.push_back(x);
        inputs.push_back(-x);
    }
    for (auto form : tanhForms()) {
        std::vector<float> out = inputs;
        form(out.data(), static_cast<int>(out.size()));
        int wrong = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (!sameAsTanhf(inputs[i], out[i]) && ++wrong <= 5)
                ADD_FAILURE() << std::hexfloat << "tanh(" << inputs[i] << ") gave " << out[i] << ", tanhf "
                              << std::tanh(inputs[i]);
        EXPECT_EQ(wrong, 0);
    }
}

TEST(TanhBlock, ShortAndOddLengthsTouchOnlyTheirOwnValues) {
    for (int n : {0, 1, 7, 8, 9, 31}) {
        SCOPED_TRACE(n);
        for (auto form : tanhForms()) {
            std::vector<float> x(40, 5.0f); // 5 is left alone past n
            for (int i = 0; i < n; ++i)
                x[i] = 0.1f * static_cast<float>(i) - 1.0f;
            form(x.data(), n);
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(x[i], std::tanh(0.1f * static_cast<float>(i) - 1.0f)) << i;
            for (int i = n; i < 40; ++i)
                EXPECT_EQ(x[i], 5.0f) << i;
        }
    }
}

// The LFO sine stays within one unit in the last place of the library's sin
// (absolutely within 2^-60 where the sine is near 0), and both forms agree bit for bit.
TEST(SineBlock, FollowsTheLibrarySineOverAnLfoPhaseRange) {
    std::vector<double> phases;
    for (int i = 0; i <= 40; ++i)
        phases.push_back(kPi / 8.0 * i); // the multiples of pi/8, where the quadrants meet
    std::uint32_t u = 5;
    for (int i = 0; i < 200000; ++i) {
        u = u * 1664525u + 1013904223u;
        phases.push_back(static_cast<double>(u) / 4294967296.0 * (kTwoPi + kPi / 2.0));
    }
    std::vector<std::vector<double>> results;
    for (auto form : sineForms()) {
        std::vector<double> out(phases.size());
        form(phases.data(), out.data(), static_cast<int>(phases.size()));
        for (std::size_t i = 0; i < phases.size(); ++i) {
            const double want = std::sin(phases[i]);
            const double ulp = std::nextafter(std::fabs(want), 2.0) - std::fabs(want);
            ASSERT_LE(std::fabs(out[i] - want), std::max(ulp, 0x1p-60)) << std::hexfloat << phases[i];
        }
        results.push_back(out);
    }
    if (results.size() == 2) {
        EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(double)), 0);
    }
}

TEST(DspBuildingBlocks, NearInterpolatedReadEqualsTheGeneralRead) {
    constexpr std::size_t n = 11;
    float ring[n];
    for (std::size_t i = 0; i < n; ++i)
        ring[i] = static_cast<float>(i * i) - 7.5f;
    std::vector<double> positions;
    for (double p = 0.0; p < 3.0 * n; p += 0.37)
        positions.push_back(p);
    for (double p : {0.0, 10.0, 10.5, 10.999, 11.0, 21.0, 21.75, 22.0, 22.25, 32.9})
        positions.push_back(p);
    for (double p : positions)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(readInterpolatedNear(ring, n, p)),
                  std::bit_cast<std::uint32_t>(readInterpolated(ring, n, p)))
            << p;
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(nextRingIndex(i, n), (i + 1) % n);
}

} // namespace
} // namespace quenlar::engine::test
