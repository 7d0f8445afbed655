// Crossfade planning: how far two clips grow into each other within a span.
#include "engine/edit/Crossfade.h"
#include "engine/model/AudioAsset.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

using quenlar::engine::applyCrossfade;
using quenlar::engine::AudioAsset;
using quenlar::engine::ClipRecord;
using quenlar::engine::CrossfadePlan;
using quenlar::engine::planCrossfade;

namespace {

// A clip of a source `frames` long (no asset when frames is 0).
ClipRecord clip(std::int64_t start, std::int64_t length, std::int64_t offset, std::int64_t frames) {
    ClipRecord c;
    c.timelineStartSample = start;
    c.lengthSamples = length;
    c.sourceOffsetSamples = offset;
    if (frames > 0) {
        auto asset = std::make_shared<AudioAsset>();
        asset->channels.assign(1, std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
        c.asset = asset;
    }
    return c;
}

std::tuple<std::int64_t, std::int64_t, std::int64_t> parts(const CrossfadePlan& p) {
    return {p.leftExtension, p.rightExtension, p.length};
}

} // namespace

TEST(CrossfadePlan, ExtensionsAreLimitedBySpanSourceAndNeighbour) {
    struct Case {
        ClipRecord left, right;
        std::int64_t a, b;
        std::tuple<std::int64_t, std::int64_t, std::int64_t> plan;
    };
    const Case cases[] = {
        // Left [0, 1000) with 500 source frames after it; right [1000, 2000) at offset 300.
        {clip(0, 1000, 0, 1500), clip(1000, 1000, 300, 5000), 900, 1100, {100, 100, 200}},
        // A wider span: the left source allows 500, the right offset 300; overlap 800.
        {clip(0, 1000, 0, 1500), clip(1000, 1000, 300, 5000), 500, 1500, {500, 300, 800}},
        // Touching, nothing beyond either edge: no overlap can be made.
        {clip(0, 1000, 0, 1000), clip(1000, 1000, 0, 5000), 900, 1100, {0, 0, 0}},
        // A gap of 400, both can grow by 400: overlap 400.
        {clip(0, 1000, 0, 2000), clip(1400, 600, 400, 5000), 1000, 1400, {400, 400, 400}},
        // The right one can grow back by only 100: the extensions exceed the gap by 100.
        {clip(0, 1000, 0, 2000), clip(1400, 600, 100, 5000), 1000, 1400, {400, 100, 100}},
        // Together they cannot bridge the gap: the length stays below 1.
        {clip(0, 1000, 0, 1200), clip(1400, 600, 100, 5000), 1000, 1400, {200, 100, -100}},
        // Without an asset the left source ends where the clip does.
        {clip(0, 1000, 0, 0), clip(1000, 1000, 300, 5000), 900, 1100, {0, 100, 100}},
        // The right clip never reaches back to the left clip's start, nor the left past the right's end.
        {clip(0, 10, 0, 5000), clip(5, 10, 50, 5000), -100, 100, {5, 4, 14}},
        // A span entirely before the left clip's end lengthens nothing on the left.
        {clip(0, 1000, 0, 5000), clip(1000, 1000, 300, 5000), 500, 900, {0, 300, 300}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parts(planCrossfade(c.left, c.right, c.a, c.b)), c.plan)
            << "span [" << c.a << ", " << c.b << ")";
}

TEST(CrossfadePlan, ApplyingMovesTheEdgesAndSetsBothFades) {
    ClipRecord left = clip(0, 1000, 0, 1500);
    ClipRecord right = clip(1000, 1000, 300, 5000);
    left.fadeInSamples = 7;
    right.fadeOutSamples = 9;
    applyCrossfade(left, right, planCrossfade(left, right, 900, 1100), "sCurve");
    EXPECT_EQ(left.lengthSamples, 1100);
    EXPECT_EQ(std::make_tuple(right.timelineStartSample, right.sourceOffsetSamples, right.lengthSamples),
              std::make_tuple(std::int64_t{900}, std::int64_t{200}, std::int64_t{1100}));
    EXPECT_EQ(std::make_tuple(left.fadeOutSamples, left.fadeOutShape, right.fadeInSamples, right.fadeInShape),
              std::make_tuple(std::int64_t{200}, std::string("sCurve"), std::int64_t{200}, std::string("sCurve")));
    // The other fades stay.
    EXPECT_EQ(left.fadeInSamples, 7);
    EXPECT_EQ(right.fadeOutSamples, 9);
}
