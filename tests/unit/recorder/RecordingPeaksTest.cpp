// Folding live peak pairs into the requested bucket count, and the bucket clamp.
#include "engine/recorder/RecordingPeaks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

using quenlar::engine::clampPeakBuckets;
using quenlar::engine::foldPeaks;

TEST(RecordingPeaks, BucketCountIsClamped) {
    struct Case {
        std::int64_t requested;
        int expected;
    };
    const Case cases[] = {{3, 8},        {8, 8},         {9, 9},
                          {300, 300},    {4096, 4096},   {100000, 4096},
                          {-5, 8},       {std::numeric_limits<std::int64_t>::max(), 4096},
                          {std::numeric_limits<std::int64_t>::min(), 8}};
    for (const Case& c : cases)
        EXPECT_EQ(clampPeakBuckets(c.requested), c.expected) << c.requested;
}

TEST(RecordingPeaks, ValuesRoundToThousandthsInSinglePrecision) {
    // One pair per bucket: each bucket reports its pair, min clamped to at most 0
    // and max to at least 0.
    std::vector<float> pairs;
    for (int k = 0; k < 8; ++k) {
        pairs.push_back(-0.1234f);
        pairs.push_back(0.25f);
    }
    pairs[2] = 0.125f;  // a bucket of only positive samples
    pairs[5] = -0.5f;   // ... and one of only negative ones
    const std::vector<double> folded = foldPeaks(pairs, 8);
    ASSERT_EQ(folded.size(), 16u);
    EXPECT_EQ(folded[0], -0.12300000339746475);
    EXPECT_EQ(folded[1], 0.25);
    EXPECT_EQ(folded[2], 0.0);
    EXPECT_EQ(folded[3], 0.25);
    EXPECT_EQ(folded[4], static_cast<double>(-0.123f));
    EXPECT_EQ(folded[5], 0.0);
}

TEST(RecordingPeaks, BucketsFoldConsecutivePairs) {
    // Pair p is (-(p+1)/8, (p+1)/4): exact in binary and at three decimals.
    auto pairsOf = [](int count) {
        std::vector<float> pairs;
        for (int p = 0; p < count; ++p) {
            pairs.push_back(-0.125f * static_cast<float>(p + 1));
            pairs.push_back(0.25f * static_cast<float>(p + 1));
        }
        return pairs;
    };
    // 16 pairs into 8 buckets: bucket k holds pairs 2k and 2k+1, whose extremes
    // are pair 2k+1's.
    {
        const std::vector<double> folded = foldPeaks(pairsOf(16), 8);
        ASSERT_EQ(folded.size(), 16u);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(folded[2 * k], -0.125 * (2 * k + 2)) << k;
            EXPECT_EQ(folded[2 * k + 1], 0.25 * (2 * k + 2)) << k;
        }
    }
    // 3 pairs into 8 buckets: bucket k shows pair floor(3k/8), each at least one.
    {
        const std::vector<double> folded = foldPeaks(pairsOf(3), 8);
        ASSERT_EQ(folded.size(), 16u);
        const int shown[8] = {0, 0, 0, 1, 1, 1, 2, 2};
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(folded[2 * k], -0.125 * (shown[k] + 1)) << k;
            EXPECT_EQ(folded[2 * k + 1], 0.25 * (shown[k] + 1)) << k;
        }
    }
    EXPECT_TRUE(foldPeaks({}, 8).empty());
    EXPECT_TRUE(foldPeaks({0.5f}, 8).empty()); // half a pair is no pair
}
