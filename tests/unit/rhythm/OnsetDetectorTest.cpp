// Onsets and tempo on constant pulses. A frame is 512 samples every 128, so a
// pulse of value a starting on a multiple of 128 at P is seen first by frame
// P/128 - 3 (128 of its 512 samples): levels a*sqrt(1/4), sqrt(2/4), sqrt(3/4),
// 1 give rises 0.5a, 0.207a, 0.159a, 0.134a, the first the largest, so the
// onset lies at P - 384. A pulse's rises add up to a.
#include "engine/rhythm/OnsetDetector.h"

#include "engine/model/SaturatingArithmetic.h"

#include "RhythmFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

using test::Pulse;
using test::pulseAsset;
using Onsets = std::vector<std::int64_t>;

struct Case {
    std::string name;
    std::int64_t frames;
    std::vector<Pulse> pulses;
    double sensitivity;
    Onsets expected;
};

TEST(DetectOnsets, PulsesAtKnownPositions) {
    const std::vector<Case> cases{
        {"three pulses", 40960, {{10240, 12800, 0.5f}, {20480, 23040, 0.5f}, {30720, 33280, 0.5f}}, 1.0,
         {10240 - 384, 20480 - 384, 30720 - 384}},
        // Starting 32 samples before a block edge, the pulse rises by a/4 in two
        // frames in a row: equal peaks 128 apart give one onset, the earlier.
        {"equal peaks", 20480, {{128 * 40 + 96, 128 * 41 + 96, 1.0f}}, 1.0, {128 * 37}},
        // A stronger rise 1920 samples after an onset is skipped; 2048 after, it counts.
        {"too close", 20480, {{6400, 8320, 0.25f}, {8320, 12000, 1.0f}}, 1.0, {6400 - 384}},
        {"far enough", 20480, {{6400, 8448, 0.25f}, {8448, 12000, 1.0f}}, 1.0, {6400 - 384, 8448 - 384}},
        // The first possible onset is frame 2: a pulse at 640 peaks there.
        {"earliest", 20480, {{640, 2000, 1.0f}}, 1.0, {256}},
        // Rises of the weak pulse: 0.03125 at its peak. Threshold = mean rise
        // (2.0625 / 320 frames) * 2.5 / max(sensitivity, 0.25): 0.0161 at 1, 0.0645 at 0.25.
        {"weak at 1", 40960, {{5120, 7680, 1.0f}, {15360, 17920, 0.0625f}, {25600, 28160, 1.0f}}, 1.0,
         {5120 - 384, 15360 - 384, 25600 - 384}},
        {"weak at 0.25", 40960, {{5120, 7680, 1.0f}, {15360, 17920, 0.0625f}, {25600, 28160, 1.0f}}, 0.25,
         {5120 - 384, 25600 - 384}},
        {"weak at 0", 40960, {{5120, 7680, 1.0f}, {15360, 17920, 0.0625f}, {25600, 28160, 1.0f}}, 0.0,
         {5120 - 384, 25600 - 384}},
        // Digital silence has a zero threshold but no rise: no onsets.
        {"silence", 100000, {}, 1.0, {}},
        {"silence, high sensitivity", 100000, {}, 100.0, {}},
    };
    for (const Case& c : cases)
        for (const int channels : {1, 2}) {
            const auto asset = pulseAsset(c.frames, c.pulses, channels);
            EXPECT_EQ(detectOnsets(*asset, 0, c.frames, c.sensitivity), c.expected)
                << c.name << ", " << channels << " channel(s)";
        }
}

TEST(DetectOnsets, RangeWithinTheAsset) {
    const auto asset = pulseAsset(40000, {{10240, 12800, 0.5f}, {20480, 23040, 0.5f}});
    // Positions are relative to the range start; a frame may look past the range end.
    EXPECT_EQ(detectOnsets(*asset, 5120, 20000, 1.0), (Onsets{10240 - 384 - 5120, 20480 - 384 - 5120}));
    // From 1024 on, the second onset is frame (20480 - 384 - 1024) / 128 = 149: it
    // counts while it is at most frame n - 3, so for ranges of 152 frames or more;
    // its window then reaches past the range's end into the pulse.
    EXPECT_EQ(detectOnsets(*asset, 1024, 152 * 128, 1.0), (Onsets{10240 - 384 - 1024, 20480 - 384 - 1024}));
    EXPECT_EQ(detectOnsets(*asset, 1024, 152 * 128 - 1, 1.0), (Onsets{10240 - 384 - 1024}));
    // A range that runs past the asset's end, and one wholly beyond it.
    EXPECT_EQ(detectOnsets(*asset, 0, 1'000'000, 1.0), (Onsets{10240 - 384, 20480 - 384}));
    EXPECT_EQ(detectOnsets(*asset, 50000, 100000, 1.0), Onsets{});
}

TEST(DetectOnsets, RangeStartingFarBeforeTheAsset) {
    // A clip whose source offset lies far before its audio: the frames before the
    // asset are silent, so the onsets are the asset's own, moved by the lead-in
    // (a multiple of the 128-sample hop keeps the frames aligned). The threshold
    // falls with the range's length, but each pulse has one largest rise.
    const auto asset = pulseAsset(40000, {{10240, 12800, 0.5f}, {20480, 23040, 0.5f}});
    for (const std::int64_t before : {std::int64_t{1} << 20, kMaxSamplePosition})
        EXPECT_EQ(detectOnsets(*asset, -before, before + 40000, 1.0),
                  (Onsets{before + 10240 - 384, before + 20480 - 384}))
            << before;
}

TEST(DetectOnsets, ShortRangesHaveNone) {
    const auto asset = pulseAsset(2000, {{640, 2000, 1.0f}});
    for (const std::int64_t length : {0, 511, 512, 639})
        EXPECT_EQ(detectOnsets(*asset, 0, length, 1.0), Onsets{}) << length;
    EXPECT_EQ(detectOnsets(*asset, 0, 1024, 1.0), (Onsets{256}));
    const AudioAsset empty;
    EXPECT_EQ(detectOnsets(empty, 0, 100000, 1.0), Onsets{});
}

TEST(EstimateTempo, MedianIntervalFoldedInto60To200) {
    const auto spaced = [](std::vector<std::int64_t> intervals) {
        Onsets onsets{256};
        for (const std::int64_t d : intervals)
            onsets.push_back(onsets.back() + d);
        return onsets;
    };
    // 48000 * 60 / interval, doubled below 60 and halved above 200.
    struct TempoCase {
        Onsets onsets;
        double bpm;
    };
    const std::vector<TempoCase> cases{
        {spaced({25600, 25600, 25600}), 112.5},
        {spaced({12800, 12800, 12800}), 112.5},        // 225 halved
        {spaced({51200, 51200, 51200}), 112.5},        // 56.25 doubled
        {spaced({25600, 51200, 25600}), 112.5},        // median index 1 of 3
        {spaced({51200, 12800, 38400, 25600}), 75.0},  // index 2 of 4: 38400
        {spaced({2048, 2048, 2048}), 175.78125},       // 1406.25 halved three times
        {spaced({288000, 288000, 288000}), 80.0},      // 10 doubled three times
    };
    for (const TempoCase& c : cases) {
        const auto bpm = estimateTempo(c.onsets, 48000.0);
        ASSERT_TRUE(bpm.has_value());
        EXPECT_DOUBLE_EQ(*bpm, c.bpm);
    }
    EXPECT_FALSE(estimateTempo({256, 2560, 4864}, 48000.0).has_value());
}

TEST(EstimateTempo, ClickTrack) {
    // Clicks every half second at 44100 Hz: 120 bpm from the onsets themselves.
    std::vector<Pulse> clicks;
    for (std::int64_t k = 1; k <= 16; ++k)
        clicks.push_back({k * 22050, k * 22050 + 441, 0.8f});
    const auto asset = pulseAsset(18 * 22050, clicks, 2);
    const Onsets onsets = detectOnsets(*asset, 0, 18 * 22050, 1.0);
    ASSERT_EQ(onsets.size(), 16u);
    const auto bpm = estimateTempo(onsets, 44100.0);
    ASSERT_TRUE(bpm.has_value());
    EXPECT_NEAR(*bpm, 120.0, 44100.0 * 60 / 22050 - 44100.0 * 60 / (22050 + 128));
}

} // namespace
} // namespace quenlar::engine
