// Clip playback at sample level: fades, source bounds, channel mapping, clip order.
#include "engine/render/ClipRenderer.h"
#include "tests/unit/render/MixFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quenlar::engine;
using namespace quenlar::engine::testing;

namespace {

// Renders the track's clips for n samples starting at timeline sample `start` into a new
// StereoOut, so no test sees samples left over from an earlier render.
StereoOut render(const RenderTrack& track, std::int64_t start, std::int64_t n) {
    StereoOut out(static_cast<std::size_t>(n));
    renderTrackClips(track, start, out.channels(), n);
    return out;
}

} // namespace

// Fades are 100 samples at each end of a 1000-sample clip. A linear fade-in gives 0 at sample 0
// and 0.5 at sample 50. The linear fade-out still gives 1/100 on the last sample (999) and reaches
// full level at 900.
TEST(ClipRenderer, FadeShapesAtTheirDefiningPoints) {
    struct Case {
        const char* name;
        std::uint8_t inCurve;
        std::uint8_t outCurve;
        std::int64_t index; // clip sample
        float expected;     // relative to the clip gain
    };
    const float half = 0.5f;
    const Case cases[] = {
        {"linear in, first sample", 0, 0, 0, 0.0f},
        {"linear in, 51st sample", 0, 0, 50, 0.5f},
        {"linear in, 101st sample", 0, 0, 100, 1.0f},
        {"linear out, last sample", 0, 0, 999, 1.0f / 100.0f},
        {"linear out, 100 before the end", 0, 0, 900, 1.0f},
        {"equal power in, midpoint", 1, 0, 50, std::sin(half * 1.5707964f)},
        {"S-curve in, midpoint", 2, 0, 50, 0.5f},
        {"unknown shape acts as linear", 7, 0, 25, 0.25f},
        {"equal power out, midpoint", 0, 1, 950, std::sin(half * 1.5707964f)},
    };
    for (const Case& c : cases) {
        RenderTrack track = trackOf("t");
        RenderClip clip = clipOf(dcAsset(2, 1000), 0, 1000);
        clip.fadeInSamples = 100;
        clip.fadeOutSamples = 100;
        clip.fadeInCurve = c.inCurve;
        clip.fadeOutCurve = c.outCurve;
        clip.gain = 0.5f;
        track.clips.push_back(clip);
        const StereoOut out = render(track, 0, 1000);
        EXPECT_FLOAT_EQ(out.left[static_cast<std::size_t>(c.index)], c.expected * 0.5f) << c.name;
        EXPECT_FLOAT_EQ(out.right[static_cast<std::size_t>(c.index)], c.expected * 0.5f) << c.name;
    }
}

// Both fades span the whole 100-sample clip, so each sample gets the product of its in and out
// gains. For example, j = 30 gives 0.3 × 0.7 = 0.21.
TEST(ClipRenderer, OverlappingFadesMultiply) {
    RenderTrack track = trackOf("t");
    RenderClip clip = clipOf(dcAsset(1, 100), 0, 100);
    clip.fadeInSamples = 100;
    clip.fadeOutSamples = 100;
    track.clips.push_back(clip);
    const StereoOut out = render(track, 0, 100);
    for (int j : {1, 30, 50, 99}) {
        const float fin = static_cast<float>(j) / 100.0f;
        const float fout = static_cast<float>(100 - j) / 100.0f;
        EXPECT_FLOAT_EQ(out.left[static_cast<std::size_t>(j)], fin * fout) << j;
    }
}

TEST(ClipRenderer, SourceOutsideTheAssetIsSilent) {
    RenderTrack track = trackOf("t");
    // Frames 0..99 of the asset hold 1 + frame; the clip starts 10 frames before the
    // asset (negative source) and runs 20 frames past its end.
    auto ramp = makeAsset(2, 100, [](int, std::int64_t f) { return 1.0f + static_cast<float>(f); });
    // The clip starts at timeline 1000, runs 130 samples and has a source offset of -10. Traced: j
    // = 5 reads source -5 (silent), j = 10 reads frame 0 (1.0), j = 109 reads frame 99 (100.0), j
    // = 110..129 fall past the asset (silent), and j ≥ 130 fall past the clip.
    track.clips.push_back(clipOf(ramp, 1000, 130, -10));
    const StereoOut out = render(track, 1000, 140);
    for (std::int64_t j = 0; j < 140; ++j) {
        const std::int64_t src = j - 10;
        const float expected = (j < 130 && src >= 0 && src < 100) ? 1.0f + static_cast<float>(src) : 0.0f;
        // These are exact comparisons, and ASSERT stops at the first sample that differs, so a
        // shifted range reports its first wrong index.
        ASSERT_EQ(out.left[static_cast<std::size_t>(j)], expected) << j;
        ASSERT_EQ(out.right[static_cast<std::size_t>(j)], expected) << j;
    }
}

// A stereo track plays only the first two asset channels, and a mono asset goes to both sides. A
// mono track averages every asset channel: (1 + 2) / 2 = 1.5, and (1 + 2 + 3) / 3 = 2, written as
// a third of the sum of 6.
TEST(ClipRenderer, ChannelMappingOnMonoAndStereoTracks) {
    struct Case {
        int trackChannels;
        int assetChannels;
        float left;
        float right;
    };
    // Asset channel c holds c + 1.
    const Case cases[] = {
        {2, 1, 1.0f, 1.0f},                  // mono asset on both sides
        {2, 2, 1.0f, 2.0f},                  // left to left, right to right
        {2, 3, 1.0f, 2.0f},                  // third channel not played
        {1, 2, 1.5f, 1.5f},                  // averaged
        {1, 3, (1.0f / 3.0f) * 6.0f, (1.0f / 3.0f) * 6.0f}, // all three averaged
    };
    for (const Case& c : cases) {
        RenderTrack track = trackOf("t", c.trackChannels);
        track.clips.push_back(clipOf(channelIndexAsset(c.assetChannels, 64), 0, 64));
        const StereoOut out = render(track, 0, 64);
        EXPECT_FLOAT_EQ(out.left[10], c.left) << c.trackChannels << "/" << c.assetChannels;
        EXPECT_FLOAT_EQ(out.right[10], c.right) << c.trackChannels << "/" << c.assetChannels;
    }
}

TEST(ClipRenderer, MutedAndMissingClipsLeaveLaterClipsPlaying) {
    RenderTrack track = trackOf("t");
    RenderClip muted = clipOf(dcAsset(2, 100, 4.0f), 0, 100);
    muted.muted = true;
    RenderClip missing = clipOf(nullptr, 10, 100);
    RenderClip playing = clipOf(dcAsset(2, 100, 0.5f), 20, 100);
    RenderClip overlapping = clipOf(dcAsset(2, 100, 0.25f), 50, 100);
    track.clips = {muted, missing, playing, overlapping};
    const StereoOut out = render(track, 0, 200);
    EXPECT_EQ(out.left[5], 0.0f);
    EXPECT_EQ(out.left[20], 0.5f);
    EXPECT_EQ(out.left[60], 0.75f); // overlapping clips add up
    EXPECT_EQ(out.left[130], 0.25f);
    EXPECT_EQ(out.left[150], 0.0f);
}

// The clip covers timeline samples 100..199.
TEST(ClipRenderer, RangeBoundariesAtClipStartAndEnd) {
    RenderTrack track = trackOf("t");
    track.clips.push_back(clipOf(dcAsset(2, 100), 100, 100));
    // Ends exactly at the clip start, starts exactly at its end: nothing.
    EXPECT_EQ(render(track, 0, 100).left, std::vector<float>(100, 0.0f));
    EXPECT_EQ(render(track, 200, 100).left, std::vector<float>(100, 0.0f));
    // One sample in at each side.
    const StereoOut in = render(track, 1, 100);
    EXPECT_EQ(in.left[98], 0.0f);
    EXPECT_EQ(in.left[99], 1.0f);
    // Rendering from 199 puts the clip's last sample at index 0 and timeline 200 at index 1.
    const StereoOut out = render(track, 199, 100);
    EXPECT_EQ(out.left[0], 1.0f);
    EXPECT_EQ(out.left[1], 0.0f);
}

// The right output pointer is null. The test passes only if the left channel is filled at level
// 1.0 and the right channel is skipped rather than written.
TEST(ClipRenderer, AbsentChannelReceivesNothing) {
    RenderTrack track = trackOf("t");
    track.clips.push_back(clipOf(dcAsset(2, 16), 0, 16));
    std::vector<float> left(16, 0.0f);
    float* pair[2] = {left.data(), nullptr};
    renderTrackClips(track, 0, pair, 16);
    EXPECT_EQ(left, std::vector<float>(16, 1.0f));
}
