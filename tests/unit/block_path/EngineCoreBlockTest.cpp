// The engine's block entry and click timing: a session placed in an EngineCore,
// published, and played through IRealtimeProcessor::processBlock.
#include "engine/model/AudioAsset.h"
#include "engine/engine_core/EngineCore.h"
#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace quenlar::engine {

// Reaches the members these tests set up or read; the core befriends this name.
} // namespace quenlar::engine

using namespace quenlar::engine;

TEST(EngineCoreBlock, ClickTimingFollowsTheTempoMapAndSignature) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    // Before the first rebuild: one empty segment at 44100.
    TempoGrid initial = access.grid();
    EXPECT_EQ(initial.count, 1);
    EXPECT_EQ(initial.samplesPerBeat[0], 0.0);
    EXPECT_EQ(initial.sampleRate, 44100.0);

    access.sampleRate() = 48000.0;
    access.tempoMap() = {{0, 120.0}, {96000, 60.0}};
    access.updateClickTiming();
    TempoGrid g = access.grid();
    ASSERT_EQ(g.count, 2);
    EXPECT_EQ(g.samplesPerBeat[0], 48000.0 * 60.0 / 120.0);
    EXPECT_EQ(g.start[1], 96000);
    EXPECT_EQ(g.samplesPerBeat[1], 48000.0 * 60.0 / 60.0);
    EXPECT_EQ(g.beatsAtStart[1], 96000.0 / 24000.0);
    EXPECT_EQ(g.numerator, 4);
    EXPECT_EQ(g.sampleRate, 48000.0);

    // 6/8: a beat is an eighth note.
    access.sigNumerator() = 6;
    access.sigDenominator() = 8;
    access.tempoMap() = {{0, 120.0}};
    access.updateClickTiming();
    EXPECT_EQ(access.grid().samplesPerBeat[0], 48000.0 * 60.0 / 120.0 * (4.0 / 8.0));
    EXPECT_EQ(access.grid().numerator, 6);

    // Values that give no positive finite beat length give no beat at all.
    struct Bad {
        double rate;
        double bpm;
        int denominator;
    };
    for (const Bad& bad : {Bad{48000.0, 120.0, 0}, Bad{0.0, 120.0, 4}, Bad{-48000.0, 120.0, 4},
                           Bad{48000.0, 0.0, 4}, Bad{48000.0, -60.0, 4}}) {
        access.sampleRate() = bad.rate;
        access.sigDenominator() = bad.denominator;
        access.tempoMap() = {{0, bad.bpm}, {1000, 120.0}};
        access.updateClickTiming();
        const TempoGrid b = access.grid();
        EXPECT_EQ(b.samplesPerBeat[0], 0.0) << bad.rate << " " << bad.bpm << " " << bad.denominator;
        EXPECT_TRUE(std::isfinite(b.beatsAtStart[1]));
    }
}

TEST(EngineCoreBlock, ProcessBlockPlaysThePublishedSession) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    auto asset = std::make_shared<AudioAsset>();
    asset->sampleRate = 44100.0;
    asset->channels.assign(2, std::vector<float>(100000, 0.5f));
    TrackRecord track;
    track.id = "track-1";
    ClipRecord clip;
    clip.id = "clip-1";
    clip.asset = asset;
    clip.lengthSamples = 100000;
    track.clips.push_back(clip);
    access.tracks().push_back(track);
    access.publish();
    access.transportRun().play();

    IRealtimeProcessor& processor = core;
    std::vector<float> left(512), right(512);
    float* outs[2] = {left.data(), right.data()};
    HardwareLayout layout;
    processor.processBlock(nullptr, 0, outs, 2, 512, &layout);
    EXPECT_EQ(left[0], 0.0f);
    EXPECT_EQ(left[128], 0.5f * 0.5f); // half way through the fade-in
    EXPECT_EQ(right[300], 0.5f);
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    processor.processBlock(nullptr, 0, outs, 2, 512, &layout);
    EXPECT_EQ(left[0], 0.5f);
    EXPECT_EQ(access.transportPosition().load(), 1024);
    core.blocksStopped();
}
