// Rendering stretched clips again: the region read is what the source holds,
// and clips of one source, region, factor and mode share one rendering.
#include "engine/operations/ClipStretch.h"

#include "engine/model/AudioAsset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace quenlar::engine {
namespace {

// Every source here is 1000 frames long, and each region case below is cut against this length.
constexpr std::int64_t kSourceFrames = 1000;

// Each call builds a new asset object holding two channels of the constant 0.25 at 48000 Hz, so
// two calls give equal samples in two distinct sources.
std::shared_ptr<const AudioAsset> dcSource() {
    auto asset = std::make_shared<AudioAsset>();
    asset->sampleRate = 48000.0;
    asset->channels.assign(2, std::vector<float>(kSourceFrames, 0.25f));
    return asset;
}

// lengthSamples starts at 2^40, far from any rendered length, so the later check that it equals
// the rendering shows rebakeStretch replaced it.
ClipRecord stretchedClip(std::int64_t origOffset, std::int64_t origLength, double ratio, const char* mode) {
    ClipRecord clip;
    clip.filePath = "dc.wav";
    clip.stretch = ratio;
    clip.stretchMode = mode;
    clip.origOffsetSamples = origOffset;
    clip.origLengthSamples = origLength;
    clip.lengthSamples = std::int64_t{1} << 40;
    return clip;
}

TEST(ClipStretch, TheRegionIsCutToTheSource) {
    const auto source = dcSource();
    const SourceLoader load = [&](const std::string&) { return source; };
    struct Case {
        std::int64_t offset, length;
        std::int64_t keptOffset, keptLength; // keptLength 0: the clip is missing
    };
    // Worked cases: offset 400 with length 2^31 keeps 1000 - 400 = 600 frames; offset -30 with
    // length 500 moves to 0 and keeps 500; an offset at or past 1000 leaves nothing, so the clip
    // is marked missing.
    const Case cases[] = {
        {0, std::int64_t{1} << 31, 0, kSourceFrames},
        {400, std::int64_t{1} << 31, 400, kSourceFrames - 400},
        {-30, 500, 0, 500},
        {100, 200, 100, 200},
        {kSourceFrames, 5, 0, 0},
        {kSourceFrames * 3, std::int64_t{1} << 50, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " + " << c.length);
        // A fresh cache per case keeps one case's rendering from being reused by the next.
        StretchedAssetCache cache;
        ClipRecord clip = stretchedClip(c.offset, c.length, 1.5, "repitch");
        rebakeStretch(clip, load, cache, StretchedRegion::kept);
        if (c.keptLength == 0) {
            EXPECT_TRUE(clip.missingAsset);
            EXPECT_EQ(clip.asset, nullptr);
            continue;
        }
        ASSERT_NE(clip.asset, nullptr);
        EXPECT_FALSE(clip.missingAsset);
        EXPECT_EQ(clip.origOffsetSamples, c.keptOffset);
        EXPECT_EQ(clip.origLengthSamples, c.keptLength);
        // At factor 1.5 the rendering is round(1.5 × kept) frames, e.g. 600 kept frames give 900
        // and 1000 give 1500.
        const auto rendered = static_cast<std::int64_t>(std::round(1.5 * static_cast<double>(c.keptLength)));
        EXPECT_EQ(clip.asset->numFrames(), rendered);
        EXPECT_EQ(clip.lengthSamples, rendered);
    }
}

TEST(ClipStretch, CopiesShareOneRenderingAndOtherStretchesGetTheirOwn) {
    const auto source = dcSource();
    const SourceLoader load = [&](const std::string&) { return source; };
    StretchedAssetCache cache;
    // Sixty-four identical clips (same source, region, factor and mode) are expected to end up
    // holding one asset.
    std::vector<ClipRecord> copies(64, stretchedClip(0, 600, 1.5, "warp"));
    for (ClipRecord& clip : copies)
        rebakeStretch(clip, load, cache, StretchedRegion::whole);
    for (const ClipRecord& clip : copies)
        EXPECT_EQ(clip.asset.get(), copies.front().asset.get());
    EXPECT_EQ(cache.liveRenderings(), 1u);

    // Changing only the mode, or only the factor, must produce a separate rendering, bringing the
    // count to 3.
    ClipRecord repitched = stretchedClip(0, 600, 1.5, "repitch");
    ClipRecord slower = stretchedClip(0, 600, 2.0, "warp");
    rebakeStretch(repitched, load, cache, StretchedRegion::whole);
    rebakeStretch(slower, load, cache, StretchedRegion::whole);
    EXPECT_NE(repitched.asset.get(), copies.front().asset.get());
    EXPECT_NE(slower.asset.get(), copies.front().asset.get());
    EXPECT_EQ(cache.liveRenderings(), 3u);

    // A source loaded again (another rate, another load) is another source.
    const auto reloaded = dcSource();
    ClipRecord fresh = stretchedClip(0, 600, 1.5, "warp");
    // The reloaded source has the same samples but is another object, and the test expects it to
    // get its own rendering.
    rebakeStretch(fresh, [&](const std::string&) { return reloaded; }, cache, StretchedRegion::whole);
    EXPECT_NE(fresh.asset.get(), copies.front().asset.get());
}

} // namespace
} // namespace quenlar::engine
