// Grooves measured from hit lists and imposed on single notes, and the hits of
// pulse assets.
#include "engine/model/SaturatingArithmetic.h"
#include "engine/model/SessionRecords.h"
#include "engine/rhythm/Groove.h"

#include "RhythmFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct MeasureCase {
    std::string name;
    std::vector<GrooveHit> hits;
    std::int64_t grid;
    int slots;
    std::vector<std::int64_t> offsets;
    std::vector<double> velocities;
    std::vector<std::int64_t> counts;
    double swing;
};

TEST(MeasureGroove, OffsetsVelocitiesAndSwingPerSlot) {
    const std::vector<MeasureCase> cases{
        // Every other hit 1200 late and half as strong: mean strength 75.
        {"swung pairs", {{0, 100}, {7200, 50}, {12000, 100}, {19200, 50}}, 6000, 2, {0, 1200}, {1.333, 0.667},
         {2, 2}, 20.0},
        {"one slot", {{0, 100}, {7200, 50}, {12000, 100}, {19200, 50}}, 6000, 1, {600}, {1.0}, {4}, 0.0},
        // Half a step after a line belongs to the next one (line 1, residual -3000).
        {"half step", {{0, 1}, {3000, 1}}, 6000, 2, {0, -3000}, {1.0, 1.0}, {1, 1}, -50.0},
        // Means of 1.5 and -1.5 round away from zero.
        {"half up", {{1, 1}, {2, 1}}, 100, 1, {2}, {1.0}, {2}, 0.0},
        {"half down", {{-1, 1}, {-2, 1}}, 100, 1, {-2}, {1.0}, {2}, 0.0},
        // Lines are cut toward zero: -10000 is on line -1 (slot 1), -4000 on line 0.
        {"before the clip", {{-10000, 1}, {-4000, 1}}, 6000, 2, {-4000, -4000}, {1.0, 1.0}, {1, 1}, -66.7},
        // Strength 1 and 2 (mean 1.5); slots without hits keep factor 1.
        {"empty slots", {{0, 1}, {6000, 2}}, 6000, 4, {0, 0, 0, 0}, {0.667, 1.333, 1.0, 1.0}, {1, 1, 0, 0}, 0.0},
        {"silent hits", {{0, 0}, {6000, 0}}, 6000, 2, {0, 0}, {1.0, 1.0}, {1, 1}, 0.0},
        // The largest step: every hit is on line 0.
        {"int64 grid", {{0, 1}, {7200, 1}}, kMax, 2, {3600, 0}, {1.0, 1.0}, {2, 0}, 0.0},
    };
    for (const MeasureCase& c : cases) {
        const GroovePattern groove = measureGroove(c.hits, c.grid, c.slots);
        EXPECT_EQ(groove.offsets, c.offsets) << c.name;
        EXPECT_EQ(groove.velocities, c.velocities) << c.name;
        EXPECT_EQ(groove.hitCounts, c.counts) << c.name;
        EXPECT_EQ(groove.swingPercent, c.swing) << c.name;
    }
}

struct NoteCase {
    std::string name;
    std::int64_t start;
    int velocity;
    std::int64_t grid;
    std::vector<std::int64_t> offsets;
    std::vector<double> factors;
    GrooveAmounts amounts;
    std::int64_t movedStart;
    int movedVelocity;
};

TEST(GrooveNote, MovesAndScalesOneNote) {
    const GrooveAmounts full{1.0, 0.0, 0.0};
    const GrooveAmounts half{0.5, 0.0, 0.0};
    const std::vector<NoteCase> cases{
        {"line 0", 0, 100, 6000, {0, 1200}, {}, full, 0, 100},
        {"line 1", 6000, 100, 6000, {0, 1200}, {}, full, 7200, 100},
        {"line 3", 18000, 100, 6000, {0, 1200}, {}, full, 19200, 100},
        {"half strength", 18000, 100, 6000, {0, 1200}, {}, half, 18600, 100},
        {"held at 0", 0, 100, 6000, {-500}, {}, full, 0, 100},
        // 10 - 0.5 is 9.5, which rounds to 10.
        {"rounded sum", 10, 100, 6000, {-1}, {}, half, 10, 100},
        // Quantised to line 1 first, then the offset of slot 1.
        {"quantised", 6100, 100, 6000, {0, 1200}, {}, {1.0, 0.0, 1.0}, 7200, 100},
        {"half quantised", 6101, 100, 6000, {0, 1200}, {}, {1.0, 0.0, 0.5}, 7251, 100},
        {"quantised on a huge grid", 1000, 100, kMax, {7}, {}, {1.0, 0.0, 1.0}, 7, 100},
        {"factor clamped high", 0, 100, 6000, {0}, {1.333}, {1.0, 1.0, 0.0}, 0, 127},
        {"factor 0", 0, 100, 6000, {0}, {0.0}, {1.0, 1.0, 0.0}, 0, 1},
        {"half velocity change", 0, 100, 6000, {0}, {0.667}, {1.0, 0.5, 0.0}, 0, 83},
        {"no velocity strength", 0, 100, 6000, {0}, {2.0}, full, 0, 100},
        {"slot past the factors", 6000, 100, 6000, {0, 0}, {2.0}, {1.0, 1.0, 0.0}, 6000, 100},
        {"largest offset", 5, 100, 6000, {kMax}, {}, full, kMaxSamplePosition, 100},
        {"smallest offset", 5, 100, 6000, {kMin}, {}, full, 0, 100},
    };
    for (const NoteCase& c : cases) {
        NoteRecord note{"note-1", c.start, 480, 60, c.velocity};
        grooveNote(note, c.grid, c.offsets, c.factors, c.amounts);
        EXPECT_EQ(note.startSample, c.movedStart) << c.name;
        EXPECT_EQ(note.velocity, c.movedVelocity) << c.name;
        EXPECT_EQ(note.lengthSamples, 480) << c.name;
        EXPECT_EQ(note.pitch, 60) << c.name;
    }
}

TEST(AudioHits, OnsetsWithThePeakOfTheTwentyMillisecondsAfter) {
    // Pulses at 10240 and 20480: onsets 384 before each (see OnsetDetectorTest).
    // At 48000 Hz the peak is taken over 960 samples from the onset, in any channel.
    auto asset = test::pulseAsset(40960, {{10240, 10681, 0.5f}, {20480, 20921, 0.25f}}, 2);
    asset->channels[1][10240 - 384 + 959] = -0.9f; // inside the first window
    asset->channels[1][20480 - 384 + 960] = 0.9f;  // just after the second
    const std::vector<GrooveHit> hits = audioHits(*asset, 0, 40960, 1.0, 48000.0);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].position, 10240 - 384);
    EXPECT_EQ(hits[0].strength, 0.9f);
    EXPECT_EQ(hits[1].position, 20480 - 384);
    EXPECT_EQ(hits[1].strength, 0.25);
    // From an offset, positions are relative to it.
    const std::vector<GrooveHit> later = audioHits(*asset, 1280, 40960 - 1280, 1.0, 48000.0);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].position, 10240 - 384 - 1280);
    EXPECT_EQ(later[0].strength, 0.9f);
}

} // namespace
} // namespace quenlar::engine
