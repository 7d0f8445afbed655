// Project settings inside the core: sample counts carried to another rate, the
// metronome's beat grid following every tempo, tempo-map and rate edit, and the
// live graph's instrument at its pitch across a rate change and its undo.

#include "engine/edit/ProjectSettingsEdits.h"
#include "engine/model/SaturatingArithmetic.h"

#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

namespace quenlar::engine {
namespace {

TEST(RescaleSamples, RoundsTheExactProductHalvesAwayFromZero) {
    struct Case {
        std::int64_t value;
        double from, to;
        std::int64_t expected;
    };
    // 80 × 44100 / 48000 = 73.5 exactly; 1 × 48000 / 44100 = 1.088…
    const Case cases[] = {
        {22050, 44100, 48000, 24000}, {1, 44100, 48000, 1},     {80, 48000, 44100, 74},
        {-80, 48000, 44100, -74},     {81, 48000, 44100, 74},   {88200, 44100, 96000, 192000},
        {0, 96000, 44100, 0},         {kMaxSamplePosition, 44100, 96000, kMaxSamplePosition},
        {-kMaxSamplePosition, 44100, 96000, -kMaxSamplePosition},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rescaleSamples(c.value, c.from, c.to), c.expected) << c.value << " " << c.from << "->" << c.to;
}

class CoreSettingsTest : public ::testing::Test {
protected:
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};

    void edit(const std::string& name, const json& params) {
        std::string code, message;
        runEditRow(core, name, params, code, message);
        ASSERT_EQ(code, "") << name << ": " << message;
    }
    void undo() {
        std::string code, message;
        runMethod(core, "edit.undo", json::object(), code, message);
        ASSERT_EQ(code, "") << message;
    }
};

// A beat lasts rate × 60 / bpm samples in 4/4.
TEST_F(CoreSettingsTest, BeatGridFollowsTempoMapAndRateEdits) {
    edit("setTempoPoint", {{"sample", 44100}, {"bpm", 60.0}});
    TempoGrid grid = access.grid();
    ASSERT_EQ(grid.count, 2);
    EXPECT_EQ(grid.start[1], 44100);
    EXPECT_DOUBLE_EQ(grid.samplesPerBeat[0], 22050.0);
    EXPECT_DOUBLE_EQ(grid.samplesPerBeat[1], 44100.0);
    EXPECT_DOUBLE_EQ(grid.beatsAtStart[1], 2.0);

    edit("setTempo", {{"bpm", 90.0}});
    EXPECT_DOUBLE_EQ(access.grid().samplesPerBeat[0], 29400.0);

    // The tempo points keep their time (1 s) at the new rate; the beats get longer in samples.
    edit("setSampleRate", {{"rate", 48000}});
    grid = access.grid();
    EXPECT_EQ(grid.sampleRate, 48000.0);
    EXPECT_EQ(grid.start[1], 48000);
    EXPECT_DOUBLE_EQ(grid.samplesPerBeat[0], 32000.0);
    EXPECT_DOUBLE_EQ(grid.samplesPerBeat[1], 48000.0);

    undo();
    grid = access.grid();
    EXPECT_EQ(grid.sampleRate, 44100.0);
    EXPECT_EQ(grid.start[1], 44100);
    EXPECT_DOUBLE_EQ(grid.samplesPerBeat[0], 29400.0);

    edit("removeTempoPoint", {{"sample", 44100}});
    EXPECT_EQ(access.tempoSegmentCount(), 1);
}

// Frequency in Hz of x[from, end) at `rate`, from its rising zero crossings,
// each placed between its two samples.
double zeroCrossingHz(const std::vector<float>& x, std::size_t from, double rate) {
    double first = -1.0;
    double last = -1.0;
    int rises = 0;
    for (std::size_t n = from; n + 1 < x.size(); ++n)
        if (x[n] <= 0.0f && x[n + 1] > 0.0f) {
            const double at = static_cast<double>(n) + x[n] / static_cast<double>(x[n] - x[n + 1]);
            if (rises++ == 0)
                first = at;
            last = at;
        }
    return rises < 2 ? 0.0 : (rises - 1) * rate / (last - first);
}

// The live graph, played from the session start through the block entry, is
// heard at the session rate: a processor still prepared at the old rate would
// sound 48000 / 44100 away from its pitch.
TEST_F(CoreSettingsTest, LiveInstrumentKeepsItsPitchAcrossRateChangesAndUndo) {
    edit("addTrack", {{"instrument", "synth"},
                      {"midiClip", {{"timelineStartSample", 0},
                                    {"lengthSamples", 1 << 20},
                                    {"notes", json::array({{{"startSample", 0}, {"lengthSamples", 1 << 20},
                                                           {"pitch", 69}, {"velocity", 127}}})}}}});
    const auto played = [&] {
        access.transportPosition().store(0);
        access.transportRun().play();
        constexpr int kBlock = 512;
        std::vector<float> left;
        std::vector<float> block(kBlock), right(kBlock);
        float* outs[2] = {block.data(), right.data()};
        HardwareLayout layout;
        IRealtimeProcessor& processor = core;
        const auto play = [&] {
            std::fill(block.begin(), block.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            processor.processBlock(nullptr, 0, outs, 2, kBlock, &layout);
        };
        for (int b = 0; b < 48; ++b) {
            play();
            left.insert(left.end(), block.begin(), block.end());
        }
        // Stopped, the note is released; its tail dies away before the next play.
        access.transportRun().stop();
        for (int b = 0; b < 400; ++b)
            play();
        core.blocksStopped();
        return left;
    };
    EXPECT_NEAR(zeroCrossingHz(played(), 4096, 44100.0), 440.0, 0.05);
    edit("setSampleRate", {{"rate", 48000}});
    EXPECT_NEAR(zeroCrossingHz(played(), 4096, 48000.0), 440.0, 0.05);
    undo();
    EXPECT_NEAR(zeroCrossingHz(played(), 4096, 44100.0), 440.0, 0.05);
}

} // namespace
} // namespace quenlar::engine
