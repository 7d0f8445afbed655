// The metronome: click sounds, beat placement and accents on the grid, unsafe
// grids, and the tempo table's whole-or-nothing hand-over.
#include "engine/render/Metronome.h"
#include "engine/render/TempoTable.h"
#include "tests/unit/render/BlockRig.h"
#include "tests/unit/render/MixFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

using namespace quenlar::engine;
using namespace quenlar::engine::testing;

namespace {

// Sample indices where a click starts in [0, total) on `grid`, and whether it is accented
// (told apart by the first sample after the onset, which differs between 1000 and 1500 Hz).
struct Onset {
    // The zero sample at which a click starts, one before its first non-zero value.
    std::int64_t at;
    bool accent;
};

std::vector<Onset> onsetsOf(const TempoGrid& grid, std::int64_t total) {
    std::vector<float> left(static_cast<std::size_t>(total), 0.0f);
    // Renders into the left channel only, with a null right channel and gain 1, so the values
    // equal clickVoice exactly.
    addBeatClicks(grid, 0, 0, total, ClickOut{left.data(), nullptr, 1.0f});
    const float accented = clickVoice(0, true, 1, grid.sampleRate);
    std::vector<Onset> onsets;
    // A click's first sample is zero because sin(0) is 0. An onset is therefore a zero sample
    // after a zero and before a non-zero value, and the value at s + 1 is compared with the
    // accented voice's sample 1.
    for (std::int64_t s = 1; s + 1 < total; ++s)
        if (left[static_cast<std::size_t>(s - 1)] == 0.0f && left[static_cast<std::size_t>(s)] == 0.0f &&
            left[static_cast<std::size_t>(s + 1)] != 0.0f)
            onsets.push_back({s, left[static_cast<std::size_t>(s + 1)] == accented});
    // The loop starts at 1, so it cannot see an onset at sample 0; a click there shows up as a
    // non-zero sample 1.
    if (left[1] != 0.0f)
        onsets.insert(onsets.begin(), {0, left[1] == accented});
    return onsets;
}

} // namespace

TEST(Metronome, ClickSoundsFollowTheirFormulas) {
    const double r = 48000.0;
    for (std::int64_t n : {0, 1, 100, 700, 1399}) {
        const float t = static_cast<float>(n) / static_cast<float>(r);
        const float env = 1.0f - static_cast<float>(n) / 1400.0f;
        // 9424.778 is 2π·1500 and 6283.1855 is 2π·1000, so the accented beep is a 1500 Hz sine and
        // the plain one 1000 Hz. Both are shaped by a squared linear decay over 1400 samples.
        EXPECT_EQ(clickVoice(0, true, n, r), std::sin(9424.778f * t) * (env * env)) << n;
        EXPECT_EQ(clickVoice(0, false, n, r), std::sin(6283.1855f * t) * (env * env)) << n;
        EXPECT_EQ(clickVoice(9, false, n, r), clickVoice(0, false, n, r)) << "unknown sounds are beeps";
    }
    // At 44100 Hz sound 0 lasts 1400 samples. Sounds 1 to 3 last 1323, 2646 and 7938 samples,
    // which are 0.03, 0.06 and 0.18 seconds.
    EXPECT_EQ(clickLength(0, 44100.0), 1400);
    EXPECT_EQ(clickLength(1, 44100.0), 1323);
    EXPECT_EQ(clickLength(2, 44100.0), 2646);
    EXPECT_EQ(clickLength(3, 44100.0), 7938);
    // The "click" transient is a fixed function of n: every click is identical.
    EXPECT_EQ(clickVoice(1, true, 37, r), clickVoice(1, true, 37, r));
    EXPECT_LE(std::fabs(clickVoice(3, true, 10, r)), 0.55f * 2.66f * 0.5f);
}

TEST(Metronome, BeatsAndAccentsOnTheGrid) {
    struct Case {
        const char* name;
        TempoGrid grid;
        std::vector<Onset> expected;
    };
    // The second segment starts at sample 96000 at 60 bpm (48000 samples per beat) with 4 beats
    // already counted. Its start is therefore beat 4, a bar's downbeat, and the next beat falls at
    // 144000.
    TempoGrid change = steadyGrid(48000.0, 120.0, 4, 4);
    change.count = 2;
    change.start[1] = 96000;
    change.samplesPerBeat[1] = 48000.0 * 60.0 / 60.0;
    change.beatsAtStart[1] = 4.0;
    const Case cases[] = {
        {"120 bpm 4/4", steadyGrid(48000.0, 120.0, 4, 4),
         {{0, true}, {24000, false}, {48000, false}, {72000, false}, {96000, true}, {120000, false}, {144000, false}}},
        {"120 bpm 6/8", steadyGrid(48000.0, 120.0, 6, 8),
         {{0, true}, {12000, false}, {24000, false}, {36000, false}, {48000, false}, {60000, false}, {72000, true},
          {84000, false}, {96000, false}, {108000, false}, {120000, false}, {132000, false}, {144000, true}}},
        {"120 to 60 bpm at 96000", change,
         {{0, true}, {24000, false}, {48000, false}, {72000, false}, {96000, true}, {144000, false}}},
    };
    for (const Case& c : cases) {
        // The 1000 extra samples let the click at 144000 show its first non-zero sample at 144001.
        const auto onsets = onsetsOf(c.grid, 144000 + 1000);
        ASSERT_EQ(onsets.size(), c.expected.size()) << c.name;
        for (std::size_t k = 0; k < onsets.size(); ++k) {
            EXPECT_EQ(onsets[k].at, c.expected[k].at) << c.name << " click " << k;
            EXPECT_EQ(onsets[k].accent, c.expected[k].accent) << c.name << " click " << k;
        }
    }
}

TEST(Metronome, FastTempoCutsEachClickAtTheNextBeat) {
    // 1000 samples per beat, shorter than a 1400-sample beep.
    TempoGrid grid = steadyGrid(48000.0, 120.0, 4, 4);
    grid.samplesPerBeat[0] = 1000.0;
    std::vector<float> left(3000, 0.0f);
    addBeatClicks(grid, 0, 0, 3000, ClickOut{left.data(), nullptr, 1.0f});
    // Sample 999 still holds the accented click. At 1000 the next beat's plain click restarts from
    // n = 0 and replaces the tail instead of adding to it.
    EXPECT_EQ(left[999], clickVoice(0, true, 999, 48000.0));
    EXPECT_EQ(left[1000], clickVoice(0, false, 0, 48000.0));
    EXPECT_EQ(left[1001], clickVoice(0, false, 1, 48000.0));
}

TEST(Metronome, UnsafeGridsGiveNoClicks) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, negative, infinite and NaN beat lengths must leave the buffer silent for grid clicks
    // and count-in clicks alike.
    for (double spb : {0.0, -24000.0, inf, nan}) {
        TempoGrid grid = steadyGrid(48000.0, 120.0, 4, 4);
        grid.samplesPerBeat[0] = spb;
        std::vector<float> left(50000, 0.0f);
        addBeatClicks(grid, 0, 0, 50000, ClickOut{left.data(), nullptr, 1.0f});
        EXPECT_EQ(left, std::vector<float>(50000, 0.0f)) << spb;
        addCountInClicks(0, 48000.0, 4, spb, 0, 50000, ClickOut{left.data(), nullptr, 1.0f});
        EXPECT_EQ(left, std::vector<float>(50000, 0.0f)) << spb;
    }
    // A zero, negative or NaN sample rate silences the grid too.
    for (double rate : {0.0, -1.0, nan}) {
        TempoGrid grid = steadyGrid(48000.0, 120.0, 4, 4);
        grid.sampleRate = rate;
        std::vector<float> left(1000, 0.0f);
        addBeatClicks(grid, 0, 0, 1000, ClickOut{left.data(), nullptr, 1.0f});
        EXPECT_EQ(left, std::vector<float>(1000, 0.0f)) << rate;
    }
    // A numerator below 1 accents beat 0 only.
    EXPECT_TRUE(accentedBeat(0, 0));
    EXPECT_FALSE(accentedBeat(4, 0));
    EXPECT_FALSE(accentedBeat(3, -2));
    // Before the first tempo point nothing clicks between beats.
    TempoGrid late = steadyGrid(48000.0, 120.0, 4, 4);
    late.start[0] = 10000;
    std::vector<float> left(10000, 0.0f);
    addBeatClicks(late, 0, 0, 10000, ClickOut{left.data(), nullptr, 1.0f});
    // Sample 0 is left unchecked because the loop starts at 1.
    for (std::size_t s = 1; s < left.size(); ++s)
        ASSERT_EQ(left[s], 0.0f) << s;
}

TEST(Metronome, TheAudioSideNeverReadsAHalfWrittenTable) {
    // The writer alternates grids whose every value derives from one number v;
    // the reader's copies must always be whole.
    TempoTable table;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int v = 1; v <= 200000; ++v) {
            TempoGrid g;
            g.count = 1 + v % 64;
            for (int k = 0; k < g.count; ++k) {
                // Every field is derived from v, and count 1 + v % 64 varies how much is written.
                // A torn read therefore shows up as fields from two different values of v.
                g.start[k] = static_cast<std::int64_t>(v) * 1000 + k;
                g.samplesPerBeat[k] = v + 0.5;
                g.beatsAtStart[k] = v * 2.0 + k;
            }
            g.numerator = v;
            g.sampleRate = v * 3.0;
            table.publish(g);
        }
        done.store(true);
    });
    TempoGrid copy;
    std::uint32_t version = 0;
    int refreshed = 0;
    while (!done.load()) {
        // The checks run only when refresh returns true; version is kept across calls and handed
        // back on each one.
        if (!table.refresh(copy, version))
            continue;
        ++refreshed;
        // The copy's numerator gives its v, and every other field must agree with that same v.
        const int v = copy.numerator;
        ASSERT_EQ(copy.count, 1 + v % 64);
        ASSERT_EQ(copy.sampleRate, v * 3.0);
        for (int k = 0; k < copy.count; ++k) {
            ASSERT_EQ(copy.start[k], static_cast<std::int64_t>(v) * 1000 + k);
            ASSERT_EQ(copy.samplesPerBeat[k], v + 0.5);
            ASSERT_EQ(copy.beatsAtStart[k], v * 2.0 + k);
        }
    }
    writer.join();
    EXPECT_GT(refreshed, 0);
    // Once the writer has finished, read gives the last grid published, the one with v = 200000.
    EXPECT_EQ(table.read().numerator, 200000);
}

TEST(Metronome, PlayingBlocksClickOnTheBeatsOfTheirPositions) {
    // Through the block path: 120 bpm 4/4 at 48000, playback from 23000 (so the
    // fade-in holds no click), metronome gain 2.
    BlockRig rig;
    rig.transport.tempo.publish(steadyGrid(48000.0, 120.0, 4, 4));
    // The graph comes from an empty list, so apart from the clicks the history stays silent, as
    // the zero checks before each beat require.
    rig.graph.publish(graphOf({}));
    rig.transport.metronome.enabled.store(true);
    rig.transport.metronome.gain.store(2.0f);
    // Starting at 23000 puts the first beat, 24000, at history index 1000.
    rig.transport.position.store(23000);
    rig.transport.run.play();
    for (int k = 0; k < 100; ++k)
        rig.block(1000);
    const auto& h = rig.history[0];
    // Index beatAt - 23000 maps a timeline position to its place in the history. Among these beats
    // only 96000 is accented, since four beats of 24000 samples make one bar.
    for (std::int64_t beatAt : {24000, 48000, 72000, 96000, 120000}) {
        const std::size_t i = static_cast<std::size_t>(beatAt - 23000);
        const bool accent = beatAt % 96000 == 0;
        EXPECT_EQ(h[i - 1], 0.0f) << beatAt;
        // The click arrives scaled by the metronome gain 2 and a further factor of 0.35, and it
        // has ended 1400 samples after its onset.
        EXPECT_EQ(h[i + 1], clickVoice(0, accent, 1, 48000.0) * (2.0f * 0.35f)) << beatAt;
        EXPECT_EQ(h[i + 1400], 0.0f) << beatAt;
    }
}
