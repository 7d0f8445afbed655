// Silence plans on pulse assets and the conform target of a clip start.
#include "engine/model/SaturatingArithmetic.h"
#include "engine/rhythm/RangeConform.h"
#include "engine/rhythm/SilenceStrip.h"

#include "RhythmFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

using test::Pulse;
using test::pulseAsset;
using Keep = std::vector<KeepRange>;

struct PlanCase {
    std::string name;
    std::int64_t frames;
    std::vector<Pulse> pulses; // the sound; everything else is silence
    std::int64_t offset;
    std::int64_t length;
    double threshold;
    std::int64_t minSilence;
    std::int64_t pad;
    std::optional<Keep> keep; // empty: nothing to strip
    std::int64_t runs;
};

TEST(PlanSilence, KeepRangesFromSilentBlockRuns) {
    // Defaults at 48000 Hz: threshold 0.02, M = 3840, P = 240.
    const std::vector<PlanCase> cases{
        {"gap", 48000, {{0, 19200, 0.5f}, {28800, 48000, 0.5f}}, 0, 48000, 0.02, 3840, 240,
         Keep{{0, 19440}, {28560, 48000}}, 1},
        {"silent", 48000, {}, 0, 48000, 0.02, 3840, 240, Keep{}, 1},
        // A run closed at the clip's end need not be whole blocks: 3839 samples are too short.
        {"short tail", 43839, {{0, 40000, 0.5f}}, 0, 43839, 0.02, 3840, 240, std::nullopt, 0},
        {"tail", 43840, {{0, 40000, 0.5f}}, 0, 43840, 0.02, 3840, 240, Keep{{0, 40240}}, 1},
        {"leading silence", 20000, {{6400, 20000, 0.5f}}, 0, 20000, 0.02, 3840, 240, Keep{{6160, 20000}}, 1},
        // Runs [1024, 5120) and [5760, 9984): pads of 2048 join the first two ranges
        // (they touch at 3072), pads of 2112 all three.
        {"merge two", 20000, {{0, 1000, 0.5f}, {5120, 5760, 0.5f}, {10000, 20000, 0.5f}}, 0, 20000, 0.02, 3840,
         2048, Keep{{0, 7808}, {7936, 20000}}, 2},
        {"merge all", 20000, {{0, 1000, 0.5f}, {5120, 5760, 0.5f}, {10000, 20000, 0.5f}}, 0, 20000, 0.02, 3840,
         2112, Keep{{0, 20000}}, 2},
        {"no merge", 20000, {{0, 1024, 0.5f}, {5120, 5760, 0.5f}, {10240, 20000, 0.5f}}, 0, 20000, 0.02, 3840, 100,
         Keep{{0, 1124}, {5020, 5860}, {10140, 20000}}, 2},
        // Blocks count from the clip's first sample: the gap shifts with the offset.
        {"offset", 48000, {{0, 19200, 0.5f}, {28800, 48000, 0.5f}}, 6400, 41600, 0.02, 3840, 240,
         Keep{{0, 13040}, {22160, 41600}}, 1},
        // An offset far before the audio: the lead-in is one silent run, the rest
        // is the "gap" case moved by it.
        {"lead-in", 48000, {{0, 19200, 0.5f}, {28800, 48000, 0.5f}}, -kMaxSamplePosition, kMaxSamplePosition + 48000,
         0.02, 3840, 240,
         Keep{{kMaxSamplePosition - 240, kMaxSamplePosition + 19440},
              {kMaxSamplePosition + 28560, kMaxSamplePosition + 48000}},
         2},
        // A peak at the threshold is silent; threshold 0 leaves only zero blocks silent.
        {"at threshold", 20000, {{0, 20000, 0.5f}}, 0, 20000, 0.5, 3840, 240, Keep{}, 1},
        {"threshold 0", 20000, {{0, 20000, 1e-6f}}, 0, 20000, 0.0, 3840, 240, std::nullopt, 0},
        // With no minimum one silent block counts.
        {"one block", 1280, {{0, 640, 0.5f}, {704, 1280, 0.5f}}, 0, 1280, 0.02, 0, 0,
         Keep{{0, 640}, {704, 1280}}, 1},
        {"empty", 100, {}, 0, 0, 0.02, 0, 0, std::nullopt, 0},
    };
    for (const PlanCase& c : cases) {
        const auto asset = pulseAsset(c.frames, c.pulses);
        const auto plan = planSilence(*asset, c.offset, c.length, c.threshold, c.minSilence, c.pad);
        ASSERT_EQ(plan.has_value(), c.keep.has_value()) << c.name;
        if (plan) {
            EXPECT_EQ(plan->keep, *c.keep) << c.name;
            EXPECT_EQ(plan->runs, c.runs) << c.name;
        }
    }
}

TEST(PlanSilence, AnyLoudChannelMakesTheBlockLoud) {
    auto asset = pulseAsset(20000, {});
    asset->channels.push_back(std::vector<float>(20000, -0.5f));
    EXPECT_FALSE(planSilence(*asset, 0, 20000, 0.02, 3840, 240).has_value());
}

TEST(ConformedStart, NearestLineWithGrooveAndStrength) {
    using Offsets = std::vector<std::int64_t>;
    struct Case {
        std::int64_t start, rangeStart, grid;
        double strength;
        Offsets offsets;
        std::int64_t expected;
    };
    const std::vector<Case> cases{
        {400, 0, 1000, 1.0, {}, 0},
        {600, 0, 1000, 1.0, {}, 1000},
        {1500, 0, 1000, 1.0, {}, 2000}, // halfway goes to the later line
        {400, 0, 1000, 0.5, {}, 200},
        {600, 0, 1000, 0.5, {}, 800},
        {1500, 0, 1000, 0.5, {}, 1750},
        {1499, 0, 1000, 0.5, {}, 1250},        // 1499 - 249.5 rounds away from zero
        {1, 0, 1000, 0.5, {}, 1},              // 0.5 rounds up
        {1100, 0, 1000, 1.0, {0, 100}, 1100},  // line 1 takes slot 1
        {2100, 0, 1000, 1.0, {0, 100}, 2000},  // line 2 takes slot 0
        {10250, 10000, 1000, 1.0, {}, 10000},  // lines count from the range start
        {10500, 10000, 1000, 1.0, {}, 11000},
        {100, 0, 1000, 1.0, {-500}, 0},        // never before 0
        {5, 0, 3, 1.0, {}, 6},                 // odd grid: half is 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(conformedStart(c.start, c.rangeStart, c.grid, c.strength, c.offsets), c.expected)
            << c.start << " on " << c.grid << " from " << c.rangeStart;
    // Far positions stay in range: the target is worked out in 128 bits and held.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(conformedStart(kMax - 1, 0, kMax, 1.0, {kMax}), kMax);
    EXPECT_EQ(conformedStart(0, kMin, kMax, 1.0, {}), 0); // line 1: kMin + kMax = -1, raised to 0
}

} // namespace
} // namespace quenlar::engine
