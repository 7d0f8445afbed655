// The stretch kernels on generated signals: lengths, the repitch formula and
// warp's behaviour on silence and constants, and warp's two compiled forms.
#include "engine/dsp/KernelPath.h"
#include "engine/dsp/TimeStretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

using quenlar::engine::repitchChannel;
using quenlar::engine::StretchSource;
using quenlar::engine::stretchedLength;
using quenlar::engine::warpChannel;

TEST(TimeStretch, LengthRoundsHalvesAwayFromZeroAndKeepsOneSample) {
    EXPECT_EQ(stretchedLength(1000, 1.5), 1500);
    EXPECT_EQ(stretchedLength(1, 0.25), 1);  // 0.25 rounds to 0, raised to 1
    EXPECT_EQ(stretchedLength(2, 1.25), 3);  // 2.5
    EXPECT_EQ(stretchedLength(6, 0.25), 2);  // 1.5
    EXPECT_EQ(stretchedLength(0, 2.0), 1);
    EXPECT_THROW(stretchedLength(std::int64_t{1} << 62, 4.0), std::bad_alloc);
    EXPECT_THROW(stretchedLength(10, std::nan("")), std::bad_alloc);
    EXPECT_THROW(stretchedLength(10, -1.0), std::bad_alloc);
}

TEST(TimeStretch, RepitchInterpolatesAndReadsZeroBeyondTheSource) {
    // The region 0, 1, 2 at the end of its source, by 2.
    const std::vector<float> s = {9.0f, 0.0f, 1.0f, 2.0f};
    std::vector<float> out(6);
    repitchChannel(StretchSource{s.data(), 4}, 1, 2.0, out);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 1.0f}));
    // Positions before the source read 0 too.
    std::vector<float> before(4);
    repitchChannel(StretchSource{s.data(), 4}, -2, 1.0, before);
    EXPECT_EQ(before, (std::vector<float>{0.0f, 0.0f, 9.0f, 0.0f}));
}

TEST(TimeStretch, WarpOfSilenceIsSilentAndOfAConstantIsTheConstant) {
    const std::vector<float> silence(20000, 0.0f);
    std::vector<float> out(9000);
    warpChannel(StretchSource{silence.data(), 20000}, 5000, 1.8, out);
    EXPECT_EQ(out, std::vector<float>(9000, 0.0f));

    const std::vector<float> level(30000, -0.5f);
    for (const double r : {0.25, 0.6, 1.0, 2.5, 4.0}) {
        std::vector<float> warped(static_cast<std::size_t>(stretchedLength(5000, r)));
        warpChannel(StretchSource{level.data(), 30000}, 10000, r, warped);
        EXPECT_EQ(warped[0], 0.0f) << r; // the window is 0 there
        // -0.5 x W / (W + 1e-6), W the summed window weight: within 2e-5 past 128 samples.
        for (std::size_t n = 128; n < warped.size(); ++n)
            ASSERT_NEAR(warped[n], -0.5f, 2e-5) << "ratio " << r << " sample " << n;
    }
}

TEST(TimeStretch, WarpFollowsTheSourceAcrossWindows) {
    // A slow sine stretched by 2 keeps its period (220 samples) in the output.
    std::vector<float> s(40000);
    for (std::size_t n = 0; n < s.size(); ++n)
        s[n] = static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(n) / 220.0));
    std::vector<float> out(static_cast<std::size_t>(stretchedLength(10000, 2.0)));
    warpChannel(StretchSource{s.data(), 40000}, 1000, 2.0, out);
    // Rising zero crossings over the middle, interpolated.
    std::vector<double> rises;
    for (std::size_t n = 5000; n + 1 < 15000; ++n)
        if (out[n] <= 0.0f && out[n + 1] > 0.0f)
            rises.push_back(static_cast<double>(n) + out[n] / (out[n] - out[n + 1]));
    ASSERT_GT(rises.size(), 10u);
    const double period = (rises.back() - rises.front()) / static_cast<double>(rises.size() - 1);
    EXPECT_NEAR(period, 220.0, 2.0);
}

TEST(TimeStretch, WarpGivesTheSameBitsInBothCompiledForms) {
    using quenlar::engine::KernelPath;
    if (!quenlar::engine::cpuSupportsFma())
        GTEST_SKIP() << "this CPU has no AVX2/FMA form to compare";
    struct Restore {
        ~Restore() { quenlar::engine::chooseBestKernelPath(); }
    } restore;
    // Two tones and noise, so the window search has real choices to make.
    std::vector<float> s(30000);
    std::uint32_t u = 1;
    for (std::size_t n = 0; n < s.size(); ++n) {
        u = u * 1664525u + 1013904223u;
        s[n] = static_cast<float>(0.4 * std::sin(0.05 * static_cast<double>(n)) +
                                  0.3 * std::sin(0.0131 * static_cast<double>(n))) +
               (static_cast<float>(u) / 4294967296.0f - 0.5f) * 0.2f;
    }
    for (double ratio : {0.7, 1.3, 2.0}) {
        std::vector<std::vector<float>> outs;
        for (KernelPath path : {KernelPath::Baseline, KernelPath::Fma}) {
            ASSERT_TRUE(quenlar::engine::chooseKernelPath(path));
            std::vector<float> out(static_cast<std::size_t>(stretchedLength(20000, ratio)));
            warpChannel(StretchSource{s.data(), 30000}, 500, ratio, out);
            outs.push_back(out);
        }
        EXPECT_EQ(std::memcmp(outs[0].data(), outs[1].data(), outs[0].size() * sizeof(float)), 0) << ratio;
    }
}

TEST(TimeStretch, WritingThroughAPointerWritesEverySampleOnceAsTheVectorFormDoes) {
    // A chirp-like source, so every output sample differs; the pointer form
    // goes into a buffer prefilled with NaN, so a sample it skipped shows.
    std::vector<float> s(20000);
    for (std::size_t n = 0; n < s.size(); ++n)
        s[n] = static_cast<float>(std::sin(0.001 * static_cast<double>(n * n) / 100.0));
    const StretchSource src{s.data(), static_cast<std::int64_t>(s.size())};
    struct Case {
        double ratio;
        bool warp;
        std::int64_t offset;
    };
    const Case cases[] = {{0.25, false, 0}, {1.5, false, 300}, {4.0, false, 19000},
                          {0.5, true, 0},   {1.25, true, 1000}, {3.0, true, 15000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ratio << (c.warp ? " warp" : " repitch") << " at " << c.offset);
        const std::int64_t m = stretchedLength(4000, c.ratio);
        std::vector<float> expected(static_cast<std::size_t>(m));
        std::vector<float> viaPointer(static_cast<std::size_t>(m) + 8, std::nanf(""));
        if (c.warp) {
            warpChannel(src, c.offset, c.ratio, expected);
            warpChannel(src, c.offset, c.ratio, viaPointer.data() + 4, m);
        } else {
            repitchChannel(src, c.offset, c.ratio, expected);
            repitchChannel(src, c.offset, c.ratio, viaPointer.data() + 4, m);
        }
        EXPECT_EQ(std::memcmp(viaPointer.data() + 4, expected.data(), expected.size() * sizeof(float)), 0);
        for (int k = 0; k < 4; ++k) { // nothing written outside the m samples
            EXPECT_TRUE(std::isnan(viaPointer[static_cast<std::size_t>(k)]));
            EXPECT_TRUE(std::isnan(viaPointer[static_cast<std::size_t>(m + 4 + k)]));
        }
    }
}
