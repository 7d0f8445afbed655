// The mixer's vector kernels against their plain loops, bit for bit: every
// length up to a few vectors, unaligned starts, and samples that are NaN,
// infinite, negative zero or denormal at every position.
#include "engine/render/MixKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace quenlar::engine;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Three times the smallest subnormal float, which is still subnormal, so the bit comparisons check
// that a kernel keeps such a sample exactly as the plain loop does.
constexpr float kDenormal = std::numeric_limits<float>::denorm_min() * 3.0f;

// Compares the stored bits rather than using ==, so a NaN matches only a NaN with the same bits,
// and -0 and +0 count as different.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    // Reports only the first differing sample, with its index.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameBits(a[i], b[i]))
            return ::testing::AssertionFailure() << "sample " << i << ": " << a[i] << " and " << b[i];
    return ::testing::AssertionSuccess();
}

// A signal of n samples starting at `offset` floats into its storage (so
// vector loads start unaligned), with `special` at sample `at` (none when at < 0).
struct Signal {
    std::vector<float> storage;
    float* data;
    // Storage holds `offset` leading floats, the n samples and four trailing zeros. Samples follow
    // a sine whose rate depends on the seed, negated on every third index so signs mix.
    Signal(int n, int offset, int seed, float special = 0.0f, int at = -1) : storage(n + offset + 4, 0.0f) {
        data = storage.data() + offset;
        for (int i = 0; i < n; ++i)
            data[i] = std::sin(0.37f * static_cast<float>(i * (seed + 1) + seed)) * (i % 3 == 0 ? -1.0f : 1.0f);
        // An `at` of -1, or one past the end, leaves the signal without its special sample.
        if (at >= 0 && at < n)
            data[at] = special;
    }
    std::vector<float> values(int n) const { return {data, data + n}; }
};

// The plain loops the kernels stand for.
float plainPeak(const float* x, int n) {
    // Starting at +0 makes an empty signal's peak +0. Because std::max keeps its first argument
    // unless that argument compares less, and every comparison with NaN is false, a NaN sample
    // never replaces the running peak.
    float peak = 0.0f;
    for (int i = 0; i < n; ++i)
        peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

struct Special {
    const char* name;
    float value;
};

// Even "none" writes +0 at the chosen sample. The -7.5 is louder than any sine sample, so it
// always becomes the peak.
const Special kSpecials[] = {{"none", 0.0f},    {"NaN", kNaN},         {"-NaN", -kNaN},
                             {"+inf", kInf},    {"-inf", -kInf},       {"-0", -0.0f},
                             {"denormal", kDenormal}, {"loud", -7.5f}};

} // namespace

// Covers every special, every length 0 to 37, three starting offsets, and every position of the
// special, including none at -1.
TEST(MixKernels, PeakSkipsNaNsAndEqualsThePlainMaximum) {
    for (const Special& special : kSpecials)
        for (int n = 0; n <= 37; ++n)
            for (int offset : {0, 1, 3})
                for (int at = -1; at < n; ++at) {
                    const Signal s(n, offset, n + at, special.value, at);
                    const float expected = plainPeak(s.data, n);
                    // Bit equality also pins the sign of zero: for n = 1 with -0, the plain loop
                    // returns +0, so the kernel must too.
                    ASSERT_TRUE(sameBits(kernels::peakAbs(s.data, n), expected))
                        << special.name << " at " << at << " of " << n << ": " << kernels::peakAbs(s.data, n)
                        << " against " << expected;
                    // The same peak when the pass also adds the signal somewhere.
                    std::vector<float> dst(static_cast<std::size_t>(n), 0.25f);
                    // The result must be the peak of the source, whatever dst holds, and a null
                    // dst must be accepted.
                    ASSERT_TRUE(sameBits(kernels::addScaledPeak(dst.data(), s.data, n, 0.5f), expected));
                    ASSERT_TRUE(sameBits(kernels::addScaledPeak(nullptr, s.data, n, 0.5f), expected));
                }
    // All NaN: nothing to measure.
    const std::vector<float> nans(13, kNaN);
    EXPECT_EQ(kernels::peakAbs(nans.data(), 13), 0.0f);
}

TEST(MixKernels, AnyAboveMatchesThePlainTest) {
    const float threshold = 1e-7f;
    for (int n : {0, 1, 5, 63, 64, 65, 200}) {
        for (int at = -1; at < n; at += (n > 70 ? 17 : 1)) {
            // 1e-7 equals the threshold and must not count, since the test is strict. NaN never
            // counts because fabs(NaN) > threshold is false. -inf counts through its absolute
            // value.
            for (const float loud : {2e-7f, kNaN, -kInf, 1e-7f}) {
                std::vector<float> x(static_cast<std::size_t>(n), 5e-8f);
                if (at >= 0)
                    x[static_cast<std::size_t>(at)] = loud;
                bool expected = false;
                for (float v : x)
                    expected = expected || std::fabs(v) > threshold;
                ASSERT_EQ(kernels::anyAbsAbove(x.data(), n, threshold), expected) << n << " " << at << " " << loud;
            }
        }
    }
}

TEST(MixKernels, SumsEqualThePlainLoopsBitForBit) {
    struct Case {
        const char* name;
        float from;
        float to;
        float k;
    };
    // In "to zero gain", addScaled gets a factor of 0, and 0 times an infinite source gives NaN in
    // the expected values, so the kernel must still form the product.
    const Case cases[] = {{"still", 0.7f, 0.7f, 0.9f}, {"rising", 0.1f, 1.3f, 0.8f}, {"falling", 1.0f, 0.0f, 1.0f},
                          {"to zero gain", 0.0f, 0.0f, 0.5f}, {"negative", -0.3f, 0.4f, -1.0f}};
    for (const Case& c : cases)
        for (const Special& special : kSpecials)
            for (int n : {0, 1, 3, 4, 7, 8, 9, 31, 512, 513}) {
                const int at = n / 2;
                const Signal src(n, 1, n, special.value, at);
                // Base and dst share seed n + 5, so dst starts with the same values as base but at
                // a different alignment.
                const Signal base(n, 3, n + 5);

                // dst += g(i) k src with g ramping from `from` to `to`, as the fader sums.
                std::vector<float> expected = base.values(n);
                const float span = c.to - c.from;
                for (int i = 0; i < n; ++i) {
                    // The ramp reaches `to` on the last sample and never sits at `from`: from 0.1
                    // to 1.3 over n = 4 gives 0.4, 0.7, 1.0, 1.3. The sum multiplies g by k first,
                    // then by the sample, and the kernels must use that same order to match bit
                    // for bit.
                    const float g = c.from == c.to ? c.to : c.from + span * static_cast<float>(i + 1) / static_cast<float>(n);
                    expected[static_cast<std::size_t>(i)] += g * c.k * src.data[i];
                }
                Signal dst(n, 2, n + 5);
                if (c.from == c.to)
                    kernels::addScaled(dst.data, src.data, n, c.to * c.k);
                else
                    kernels::addRamped(dst.data, src.data, n, c.from, span, static_cast<float>(n), c.k);
                ASSERT_TRUE(sameBits(dst.values(n), expected)) << c.name << " " << special.name << " n " << n;
                if (c.from == c.to) {
                    // Both channels of a stereo source in one loop: each as addScaled alone.
                    const Signal srcR(n, 2, n + 7, special.value, n - 1 - at);
                    std::vector<float> expectedR = base.values(n);
                    for (int i = 0; i < n; ++i)
                        expectedR[static_cast<std::size_t>(i)] += c.to * c.k * srcR.data[i];
                    Signal pairL(n, 1, n + 5);
                    Signal pairR(n, 3, n + 5);
                    kernels::addScaledPair(pairL.data, src.data, pairR.data, srcR.data, n, c.to * c.k);
                    ASSERT_TRUE(sameBits(pairL.values(n), expected)) << c.name << " " << special.name << " n " << n;
                    ASSERT_TRUE(sameBits(pairR.values(n), expectedR)) << c.name << " " << special.name << " n " << n;
                }

                // A cleared buffer with the product added: what setScaled writes.
                std::vector<float> cleared(static_cast<std::size_t>(n), 0.0f);
                // Adding to +0 turns a -0 product into +0, so setScaled must give 0 + k x, not k x
                // alone.
                for (int i = 0; i < n; ++i)
                    cleared[static_cast<std::size_t>(i)] += c.k * src.data[i];
                // Starts with unrelated values, so setScaled must overwrite its destination rather
                // than add to it.
                Signal set(n, 1, 99);
                kernels::setScaled(set.data, src.data, n, c.k);
                ASSERT_TRUE(sameBits(set.values(n), cleared)) << c.name << " " << special.name << " n " << n;

                // The stereo fold to mono.
                Signal a(n, 1, n + 1, special.value, at);
                Signal b(n, 2, n + 2);
                std::vector<float> folded(static_cast<std::size_t>(n));
                // Computed before the call because foldToMono writes the average back into both a
                // and b.
                for (int i = 0; i < n; ++i)
                    folded[static_cast<std::size_t>(i)] = (a.data[i] + b.data[i]) * 0.5f;
                kernels::foldToMono(a.data, b.data, n);
                ASSERT_TRUE(sameBits(a.values(n), folded)) << special.name << " n " << n;
                ASSERT_TRUE(sameBits(b.values(n), folded)) << special.name << " n " << n;
            }
}
