// Chroma of impulse assets, whose Goertzel power is the same at every
// frequency, and key ranking of chroma vectors with known answers.
#include "engine/rhythm/Chroma.h"
#include "engine/rhythm/KeyEstimate.h"

#include "RhythmFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

using test::pulseAsset;

// Power of an impulse of value x at place j of an analysis window: the Hann
// weight applies, the weighted value is stored in single precision, and the
// impulse's spectrum is flat, so each of the 60 filters sees x^2. Every pitch
// class collects five notes (MIDI 36..95).
double impulsePower(double x, int j) {
    const double hann = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * j / 8191.0));
    const auto weighted = static_cast<double>(static_cast<float>(static_cast<float>(x) * hann));
    return 5.0 * weighted * weighted;
}

struct Impulse {
    std::int64_t at;
    float value;
};

struct ChromaCase {
    std::string name;
    std::int64_t frames;
    int channels;
    std::vector<Impulse> impulses; // in channel 0 only
    std::int64_t start;
    std::int64_t length;
    double expected; // each of the 12 values
};

TEST(AudioChroma, WindowsSpreadOverTheRangeAndNeverReadPastIt) {
    const std::vector<ChromaCase> cases{
        // Under 16384 samples: one window at the range's start.
        {"one window", 20000, 1, {{100, 1.0f}}, 0, 10000, impulsePower(1.0, 100)},
        {"from the start", 20000, 1, {{3100, 0.5f}, {2999, 1.0f}}, 3000, 10000, impulsePower(0.5, 100)},
        // A short range is padded with zeros: the sample after it is not read.
        {"padded", 20000, 1, {{4999, 1.0f}, {5000, 1.0f}}, 0, 5000, impulsePower(1.0, 4999)},
        {"past the asset", 6000, 1, {{5999, 1.0f}}, 0, 8192, impulsePower(1.0, 5999)},
        {"before the asset", 6000, 1, {{10, 1.0f}}, -100, 8192, impulsePower(1.0, 110)},
        // 20000 samples: two windows, the second from 20000 - 8192 = 11808.
        {"second window", 20000, 1, {{15808, 1.0f}}, 0, 20000, impulsePower(1.0, 4000)},
        {"both windows", 20000, 1, {{11808 + 6000, 1.0f}, {2000, 1.0f}}, 0, 20000,
         impulsePower(1.0, 6000) + impulsePower(1.0, 2000)},
        // 1,000,000 samples: 64 windows, hop (1,000,000 - 8192) / 63 = 15742;
        // the last begins at 63 * 15742 = 991746; between windows nothing is read.
        {"64 windows", 1000000, 1, {{991746 + 4000, 1.0f}, {8292, 1.0f}, {15742 * 5 + 3000, 0.25f}}, 0,
         1000000, impulsePower(1.0, 4000) + impulsePower(0.25, 3000)},
        // The mono value is the channels' mean.
        {"stereo mean", 20000, 2, {{100, 1.0f}}, 0, 10000, impulsePower(0.5, 100)},
        {"silence", 20000, 2, {}, 0, 20000, 0.0},
        {"empty range", 20000, 1, {{0, 1.0f}}, 0, 0, 0.0},
    };
    for (const ChromaCase& c : cases) {
        auto asset = pulseAsset(c.frames, {}, c.channels);
        for (const Impulse& impulse : c.impulses)
            asset->channels[0][static_cast<std::size_t>(impulse.at)] = impulse.value;
        const Chroma chroma = audioChroma(*asset, c.start, c.length, 48000.0);
        for (std::size_t k = 0; k < 12; ++k)
            EXPECT_NEAR(chroma[k], c.expected, c.expected * 1e-6) << c.name << " pitch class " << k;
    }
}

TEST(AudioChroma, ASineLandsOnItsPitchClass) {
    // 440 Hz is MIDI note 69, pitch class 9 (A); its filter gets nearly all the power.
    const std::int64_t frames = 48000;
    auto asset = pulseAsset(frames, {});
    for (std::int64_t j = 0; j < frames; ++j)
        asset->channels[0][static_cast<std::size_t>(j)] =
            static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(j) / 48000.0));
    const Chroma chroma = audioChroma(*asset, 0, frames, 48000.0);
    EXPECT_GT(chroma[9] / chromaTotal(chroma), 0.99);
}

Chroma notesAt(std::initializer_list<int> pitchClasses) {
    Chroma chroma{};
    for (const int pc : pitchClasses)
        chroma[static_cast<std::size_t>(pc)] = 1.0;
    return chroma;
}

TEST(KeyEstimate, EveryTranspositionOfATriadFindsItsKey) {
    // A major triad scores what C-E-G scores against C major, a minor triad what
    // A-C-E scores against A minor, whatever the tonic.
    const double majorScore = keyCorrelation(notesAt({0, 4, 7}), kMajor, 0);
    const double minorScore = keyCorrelation(notesAt({9, 0, 4}), kMinor, 9);
    for (int tonic = 0; tonic < 12; ++tonic) {
        const auto best = rankedKeys(notesAt({tonic, (tonic + 4) % 12, (tonic + 7) % 12}))[0];
        EXPECT_EQ(best.tonic, tonic);
        EXPECT_TRUE(best.major) << tonic;
        EXPECT_DOUBLE_EQ(best.score, majorScore) << tonic;
        const auto minor = rankedKeys(notesAt({tonic, (tonic + 3) % 12, (tonic + 7) % 12}))[0];
        EXPECT_EQ(minor.tonic, tonic);
        EXPECT_FALSE(minor.major) << tonic;
        EXPECT_DOUBLE_EQ(minor.score, minorScore) << tonic;
    }
}

TEST(KeyEstimate, CorrelationOfKnownVectors) {
    // A profile correlates 1 with itself at its own tonic; rotated to D it matches D.
    Chroma dMajor{};
    for (int k = 0; k < 12; ++k)
        dMajor[static_cast<std::size_t>((k + 2) % 12)] = kMajor[static_cast<std::size_t>(k)];
    EXPECT_NEAR(keyCorrelation(dMajor, kMajor, 2), 1.0, 1e-12);
    EXPECT_EQ(rankedKeys(dMajor)[0].tonic, 2);
    // A flat chroma has no variation: every score is 0 and the ranking keeps its
    // order, C major, C minor, C# major, C# minor.
    Chroma flat{};
    flat.fill(3.0);
    const auto keys = rankedKeys(flat);
    for (const Candidate& key : keys)
        EXPECT_EQ(key.score, 0.0);
    EXPECT_EQ(keys[0].tonic, 0);
    EXPECT_TRUE(keys[0].major);
    EXPECT_EQ(keys[1].tonic, 0);
    EXPECT_FALSE(keys[1].major);
    EXPECT_EQ(keys[2].tonic, 1);
    EXPECT_TRUE(keys[2].major);
    EXPECT_EQ(keys[3].tonic, 1);
    EXPECT_FALSE(keys[3].major);
}

} // namespace
} // namespace quenlar::engine
