// The slice peaks behind "session.getClipPeaks", against the frame-by-frame fold
// of their definition, for several channel counts and slice lengths, in both
// compiled forms.

#include "engine/dsp/KernelPath.h"
#include "engine/offline/ClipPeaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quenlar::engine {
namespace {

// The definition: every peak starts at 0; frame by frame the mono value (the
// channels summed in order, divided by the count) and each of the first two
// channels lower the minimum and raise the maximum.
SlicePeaks fold(const std::vector<std::vector<float>>& channels, std::int64_t s0, std::int64_t s1) {
    SlicePeaks p;
    const float divisor = static_cast<float>(std::max<std::size_t>(channels.size(), 1));
    for (std::int64_t i = s0; i < s1; ++i) {
        float sum = 0.0f;
        for (const auto& c : channels)
            sum += c[static_cast<std::size_t>(i)];
        p.monoLow = std::min(p.monoLow, sum / divisor);
        p.monoHigh = std::max(p.monoHigh, sum / divisor);
        for (std::size_t c = 0; c < std::min<std::size_t>(channels.size(), 2); ++c) {
            p.low[c] = std::min(p.low[c], channels[c][static_cast<std::size_t>(i)]);
            p.high[c] = std::max(p.high[c], channels[c][static_cast<std::size_t>(i)]);
        }
    }
    return p;
}

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

void expectSame(const SlicePeaks& got, const SlicePeaks& want) {
    EXPECT_EQ(bits(got.monoLow), bits(want.monoLow)) << got.monoLow << " " << want.monoLow;
    EXPECT_EQ(bits(got.monoHigh), bits(want.monoHigh)) << got.monoHigh << " " << want.monoHigh;
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(bits(got.low[c]), bits(want.low[c])) << "channel " << c;
        EXPECT_EQ(bits(got.high[c]), bits(want.high[c])) << "channel " << c;
    }
}

// Channels of a sine, a ramp and noise, each scaled differently, with a NaN, a
// -0 and a lone extreme planted where lanes and slices begin and end.
std::vector<std::vector<float>> fixture(int numChannels, int frames) {
    std::vector<std::vector<float>> channels(static_cast<std::size_t>(numChannels), std::vector<float>(frames));
    std::uint32_t u = 3;
    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < frames; ++i) {
            u = u * 1664525u + 1013904223u;
            const float noise = static_cast<float>(u) / 4294967296.0f - 0.5f;
            channels[c][i] = static_cast<float>(std::sin(0.01 * i * (c + 1))) * 0.7f + noise * 0.1f * c +
                             (i % 97) * 0.001f * (c % 2 == 0 ? 1.0f : -1.0f);
        }
    channels[0][17] = std::numeric_limits<float>::quiet_NaN();
    channels[0][18] = -0.0f;
    channels[numChannels - 1][63] = -3.25f;
    channels[0][64] = 2.5f;
    return channels;
}

TEST(ClipPeaks, SlicesMatchTheFrameByFrameFold) {
    struct Range {
        std::int64_t s0, s1;
    };
    const Range ranges[] = {{0, 0}, {5, 5}, {9, 3}, {0, 1}, {17, 19}, {0, 7}, {0, 8}, {1, 9}, {3, 20},
                            {60, 70}, {0, 300}, {13, 299}, {64, 65}, {100, 164}};
    std::vector<KernelPath> forms = {KernelPath::Baseline};
    if (cpuSupportsFma())
        forms.push_back(KernelPath::Fma);
    struct Restore {
        ~Restore() { chooseBestKernelPath(); }
    } restore;
    for (int numChannels : {1, 2, 3, 6}) {
        const auto channels = fixture(numChannels, 300);
        std::vector<const float*> pointers;
        for (const auto& c : channels)
            pointers.push_back(c.data());
        for (const Range& r : ranges) {
            for (KernelPath form : forms) {
                SCOPED_TRACE(::testing::Message() << numChannels << " channels, [" << r.s0 << ", " << r.s1 << "), form "
                                                << static_cast<int>(form));
                ASSERT_TRUE(chooseKernelPath(form));
                expectSame(slicePeaks(pointers.data(), numChannels, r.s0, r.s1), fold(channels, r.s0, r.s1));
            }
        }
    }
}

TEST(ClipPeaks, PeaksStartAtZeroAndNaNsArePassedOver) {
    // All positive: the minimum stays 0; all negative: the maximum stays 0; NaNs never show.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> positive(40, 0.25f), negative(40, -0.5f);
    positive[3] = nan;
    negative[33] = nan;
    positive[20] = 0.75f;
    negative[9] = -0.875f;
    const float* stereo[2] = {positive.data(), negative.data()};
    const SlicePeaks p = slicePeaks(stereo, 2, 0, 40);
    EXPECT_EQ(p.low[0], 0.0f);
    EXPECT_EQ(p.high[0], 0.75f);
    EXPECT_EQ(p.low[1], -0.875f);
    EXPECT_EQ(p.high[1], 0.0f);
    // Mono where both are numbers: (0.25 - 0.875) / 2 and (0.75 - 0.5) / 2; a NaN frame is passed over.
    EXPECT_EQ(p.monoLow, (0.25f + -0.875f) / 2.0f);
    EXPECT_EQ(p.monoHigh, (0.75f + -0.5f) / 2.0f);
}

} // namespace
} // namespace quenlar::engine
