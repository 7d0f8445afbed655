// The pure note tools: grid pulls, scale snapping and the scale table.
#include "engine/midi/NoteTransforms.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

using quenlar::engine::findScale;
using quenlar::engine::quantizedStart;
using quenlar::engine::snapToScale;

TEST(Quantize, StartsMoveTowardTheGrid) {
    constexpr std::int64_t kLong = 1'000'000;
    // start, grid, strength, clip length, expected (by hand from delta = half - (start + half) mod g)
    const std::vector<std::tuple<std::int64_t, std::int64_t, double, std::int64_t, std::int64_t>> cases{
        {239, 480, 1.0, kLong, 0},
        {240, 480, 1.0, kLong, 480},  // an even grid sends halfway to the later line
        {480, 480, 1.0, kLong, 480},
        {719, 480, 1.0, kLong, 480},
        {720, 480, 1.0, kLong, 960},
        {100, 480, 0.5, kLong, 50},
        {300, 480, 0.5, kLong, 390},
        {5, 3, 1.0, kLong, 6},        // odd grid 3, half 1: remainder 2 moves up
        {4, 3, 1.0, kLong, 3},        // remainder 1 moves down
        {3, 480, 0.5, kLong, 2},      // -3 x 0.5 + 3 = 1.5 rounds away from zero
        {470, 480, 1.0, 475, 474},    // held to the clip's last sample
        {900, 480, 0.0, 475, 474},    // strength 0 still pulls a note past the end back
        {0, 1, 1.0, 1, 0},
    };
    for (const auto& [start, grid, strength, length, expected] : cases)
        EXPECT_EQ(quantizedStart(start, grid, strength, length), expected) << start << " on " << grid;
}

TEST(Quantize, HugeStartsDoNotOverflow) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t moved = quantizedStart(kMax - 1, 480, 1.0, kMax);
    EXPECT_GE(moved, 0);
    EXPECT_LE(moved, kMax - 1);
}

TEST(ScaleSnap, NearestScaleToneWithTiesDown) {
    const auto* major = findScale("major");
    const auto* pentatonic = findScale("pentatonicMajor");
    const auto* chromatic = findScale("chromatic");
    ASSERT_NE(major, nullptr);
    ASSERT_NE(pentatonic, nullptr);
    ASSERT_NE(chromatic, nullptr);
    const std::vector<std::tuple<int, int, const quenlar::engine::ScaleEntry*, int>> cases{
        {61, 0, major, 60},      // C# between C and D goes down
        {66, 0, major, 65},
        {70, 0, major, 69},
        {71, 0, major, 71},
        {61, 2, major, 61},      // D major holds C#
        {60, 11, major, 59},     // B major: C between B and C# goes down
        {66, 0, pentatonic, 67}, // G one step away, E two
        {71, 0, pentatonic, 72}, // B snaps up to the next C
        {127, 0, pentatonic, 127},
        {0, 2, major, 0},        // the tie goes down to B below 0: held at 0
        {45, 5, chromatic, 45},
    };
    for (const auto& [pitch, root, scale, expected] : cases)
        EXPECT_EQ(snapToScale(pitch, root, *scale), expected) << pitch << " root " << root << " " << scale->name;
}

TEST(ScaleSnap, TableNamesAreExact) {
    for (const char* name : {"chromatic", "major", "minor", "harmonicMinor", "melodicMinor", "dorian", "phrygian",
                             "lydian", "mixolydian", "locrian", "pentatonicMajor", "pentatonicMinor", "blues"}) {
        const auto* scale = findScale(name);
        ASSERT_NE(scale, nullptr) << name;
        EXPECT_EQ(std::string(scale->name), name);
        EXPECT_EQ(scale->intervals[0], 0);
    }
    EXPECT_EQ(findScale("Major"), nullptr);
    EXPECT_EQ(findScale(""), nullptr);
}
