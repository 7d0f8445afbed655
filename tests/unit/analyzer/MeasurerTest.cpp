// The mix measurement on signals whose metrics follow from their definitions.

#include "SignalFixtures.h"

#include "engine/analyzer/Measurer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quenlar::engine {
namespace {

using signals::kTwoPi;
using signals::StereoSignal;
using signals::measure;
using signals::sine;


double db(double linear) {
    return 20.0 * std::log10(linear);
}

TEST(Measurer, DigitalSilenceReportsTheFloorValues) {
    const MixMetrics m = measure(kFs, 48000, [](std::int64_t) { return std::pair{0.0, 0.0}; });
    EXPECT_EQ(m.rms, 0.0);
    EXPECT_NEAR(m.rmsDb, -180.0, 1e-9);
    EXPECT_NEAR(m.peakDb, -180.0, 1e-9);
    EXPECT_NEAR(m.truePeakDb, -180.0, 1e-9);
    EXPECT_NEAR(m.lufsApprox, -120.691, 1e-9); // 10*log10(1e-12) - 0.691
    EXPECT_EQ(m.correlation, 1.0);
    EXPECT_EQ(m.stereoWidth, 0.0);
    EXPECT_EQ(m.clippedFrames, 0);
    for (double share : m.bandShare)
        EXPECT_EQ(share, 0.0);
    EXPECT_EQ(m.lowShare + m.lowMidShare + m.highMidShare + m.highShare, 0.0);
    EXPECT_EQ(m.centroidHz, 0.0);
    EXPECT_EQ(m.lra, 0.0);
}

TEST(Measurer, FullScaleSineLevels) {
    // 1 kHz over exactly 1000 cycles: mean square 1/2.
    const MixMetrics m = measure(kFs, 48000, [](std::int64_t i) {
        const double x = sine(1.0, 1000.0, kFs, i);
        return std::pair{x, x};
    });
    EXPECT_NEAR(m.rms, std::sqrt(0.5), 1e-6);
    EXPECT_NEAR(m.rmsDb, db(std::sqrt(0.5)), 1e-4);
    EXPECT_NEAR(m.peak, 1.0, 1e-6);
    EXPECT_NEAR(m.crestDb, db(std::sqrt(2.0)), 1e-4);
    EXPECT_NEAR(m.headroomDb, -m.peakDb, 1e-12);
}

TEST(Measurer, TruePeakFindsPeaksBetweenSamplesAndInTheLastFrames) {
    struct Case {
        std::string name;
        std::int64_t frames;
        StereoSignal signal;
        double samplePeak;
        double truePeak;
        double tolerance;
    };
    const double kClick = static_cast<float>(0.9); // as the mixer delivers it
    const auto click = [](std::int64_t at) {
        return [at](std::int64_t i) { return std::pair{i == at ? 0.9 : 0.0, 0.0}; };
    };
    const Case cases[] = {
        // A full-scale tone well inside the pass band: every crest is near a sample.
        {"sine 997 Hz", 48000, [](std::int64_t i) { return std::pair{sine(1.0, 997.0, kFs, i), 0.0}; }, 1.0, 1.0,
         1e-3},
        // A quarter of the sample rate at 45 degrees: every sample is +-sqrt(1/2), the
        // crests of amplitude 1 lie half-way between. A 12-tap interpolator is not
        // flat that high up, so it is allowed 2%.
        {"sine fs/4 at 45 degrees", 4800,
         [](std::int64_t i) { return std::pair{0.0, sine(1.0, kFs / 4.0, kFs, i, kTwoPi / 8.0)}; }, std::sqrt(0.5),
         1.0, 0.02},
        // An impulse interpolates to nothing above itself, wherever it lies.
        {"click in the first frame", 1000, click(0), kClick, kClick, 1e-9},
        {"click in the middle", 1000, click(500), kClick, kClick, 1e-9},
        {"click in the last frame", 1000, click(999), kClick, kClick, 1e-9},
        {"click three frames before the end", 1000, click(996), kClick, kClick, 1e-9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MixMetrics m = measure(kFs, c.frames, c.signal);
        EXPECT_NEAR(m.peak, c.samplePeak, 1e-6);
        EXPECT_NEAR(m.truePeak, c.truePeak, c.tolerance);
        EXPECT_GE(m.truePeak, m.peak - 1e-9);
    }
}

TEST(Measurer, ClippedFramesCountFramesAtOrAbove0999) {
    struct Case {
        std::string name;
        double left, right;
        bool leftEveryOtherFrame;
        std::int64_t expected;
    };
    constexpr std::int64_t n = 1000;
    const Case cases[] = {
        {"square at 1.0", 1.0, 1.0, false, n},
        {"square at 0.999 (inclusive)", 0.999, 0.999, false, n},
        {"square at 0.998", 0.998, 0.998, false, 0},
        {"left channel only, every other frame", 1.0, 0.0, true, n / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MixMetrics m = measure(kFs, n, [&](std::int64_t i) {
            const double sign = (i / 7) % 2 == 0 ? 1.0 : -1.0;
            const double l = c.leftEveryOtherFrame && i % 2 == 1 ? 0.0 : c.left;
            // Compare at float precision, as the mixer delivers the samples.
            return std::pair{sign * l, sign * c.right};
        });
        EXPECT_EQ(m.clippedFrames, c.expected);
    }
}

TEST(Measurer, CorrelationAndWidthOfChannelPairs) {
    const std::vector<double> a = signals::whiteNoise(96000, 0.5, 1);
    const std::vector<double> b = signals::whiteNoise(96000, 0.5, 2);
    struct Case {
        std::string name;
        StereoSignal signal;
        double correlation, width, tolerance;
    };
    // Independent noises: correlation within a few standard errors (1/sqrt(n)) of 0,
    // and equal mid and side energy, so width 1.
    const double noiseTolerance = 5.0 / std::sqrt(96000.0);
    const Case cases[] = {
        {"identical", [&](std::int64_t i) { return std::pair{a[i], a[i]}; }, 1.0, 0.0, 1e-9},
        // Inverted: the mid signal vanishes, so width falls back to 0.
        {"inverted", [&](std::int64_t i) { return std::pair{a[i], -a[i]}; }, -1.0, 0.0, 1e-9},
        // Left only: the right sum is 0, so correlation falls back to 1; S = M.
        {"left only", [&](std::int64_t i) { return std::pair{a[i], 0.0}; }, 1.0, 1.0, 1e-9},
        // Panned 0.8 / 0.2: in phase; width |0.8 - 0.2| / (0.8 + 0.2).
        {"panned", [&](std::int64_t i) { return std::pair{0.8 * a[i], 0.2 * a[i]}; }, 1.0, 0.6, 1e-6},
        {"independent", [&](std::int64_t i) { return std::pair{a[i], b[i]}; }, 0.0, 1.0, noiseTolerance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MixMetrics m = measure(kFs, 96000, c.signal);
        EXPECT_NEAR(m.correlation, c.correlation, c.tolerance);
        EXPECT_NEAR(m.stereoWidth, c.width, c.tolerance);
    }
}

// Power gain of a second-order Butterworth low-pass made by the bilinear
// transform with its cut-off pre-warped, at frequency f.
double butterworthPower(double f, double cutoff) {
    const double ratio = std::tan(std::numbers::pi * f / kFs) / std::tan(std::numbers::pi * cutoff / kFs);
    return 1.0 / (1.0 + std::pow(ratio, 4.0));
}

TEST(Measurer, BandSharesOfTonesFollowTheLowPassResponses) {
    const double edges[] = {60.0, 120.0, 250.0, 600.0, 1500.0, 5000.0, 10000.0};
    const double centres[] = {34.641, 84.853, 173.205, 387.298, 948.683, 2738.613, 7071.068, 14142.136};
    struct Case {
        double hz;
        int loudestBand;
    };
    const Case cases[] = {{34.641, 0},   {84.853, 1},   {173.205, 2},  {387.298, 3}, {948.683, 4},
                          {1000.0, 4},   {2738.613, 5}, {7071.068, 6}, {14142.136, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        // About two seconds of whole cycles, faded in over 0.1 s: the filters'
        // phase lags then cost no energy at the end, and the onset spreads
        // little into other bands.
        const auto frames = static_cast<std::int64_t>(std::round(std::round(2.0 * c.hz) * kFs / c.hz));
        const MixMetrics m = measure(kFs, frames, [&](std::int64_t i) {
            const double fade = i < 4800 ? 0.5 - 0.5 * std::cos(std::numbers::pi * i / 4800.0) : 1.0;
            const double x = fade * sine(0.5, c.hz, kFs, i);
            return std::pair{x, x};
        });
        // Each band is the step between the cumulative energies below its edges.
        double expected[8];
        double below = 0.0;
        for (int k = 0; k < 7; ++k) {
            const double cumulative = std::max(butterworthPower(c.hz, edges[k]), below);
            expected[k] = cumulative - below;
            below = cumulative;
        }
        expected[7] = 1.0 - below;
        double centroid = 0.0;
        for (int k = 0; k < 8; ++k) {
            EXPECT_NEAR(m.bandShare[k], expected[k], 0.01) << kBandNames[k];
            centroid += expected[k] * centres[k];
        }
        const auto loudest = std::max_element(m.bandShare.begin(), m.bandShare.end()) - m.bandShare.begin();
        EXPECT_EQ(loudest, c.loudestBand);
        EXPECT_NEAR(m.centroidHz, centroid, 0.02 * centroid);
        EXPECT_NEAR(m.lowShare, m.bandShare[0] + m.bandShare[1], 1e-12);
        EXPECT_NEAR(m.highShare, m.bandShare[6] + m.bandShare[7], 1e-12);
    }
}

TEST(Measurer, ShortTermWindowsEverySecondOverThreeSeconds) {
    struct Case {
        double seconds;
        std::size_t windows;
    };
    // 2.9 s: one window over all 29 blocks; 10 s: windows from 0 s to 7 s.
    const Case cases[] = {{0.05, 1}, {2.9, 1}, {3.1, 1}, {10.0, 8}, {20.0, 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto frames = static_cast<std::int64_t>(c.seconds * kFs);
        const MixMetrics m = measure(kFs, frames, [](std::int64_t i) {
            const double x = sine(0.25, 1000.0, kFs, i);
            return std::pair{x, x};
        });
        EXPECT_EQ(m.shortTermLufs.size(), c.windows);
    }
}

TEST(Measurer, LoudnessRangeOfATwoLevelStepIsTheStep) {
    // Ten seconds of a tone, then ten seconds of it 10 dB lower, switched on a
    // zero crossing at a block edge. Of the 18 windows, 8 lie in each half and
    // 2 straddle the step, so the 10th and 95th percentiles fall on the two
    // levels and the range is their 10 dB distance.
    const double loud = 0.5;
    const double quiet = loud * std::pow(10.0, -10.0 / 20.0);
    const auto half = static_cast<std::int64_t>(10 * kFs);
    const MixMetrics m = measure(kFs, 2 * half, [&](std::int64_t i) {
        const double x = sine(i < half ? loud : quiet, 1000.0, kFs, i);
        return std::pair{x, x};
    });
    ASSERT_EQ(m.shortTermLufs.size(), 18u);
    EXPECT_NEAR(m.lra, 10.0, 0.05);
    EXPECT_NEAR(m.shortTermLufs.front() - m.shortTermLufs.back(), 10.0, 0.05);
}

} // namespace
} // namespace quenlar::engine
