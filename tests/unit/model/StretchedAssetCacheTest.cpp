// The cache of stretched renderings: one rendering per source, region, factor
// and mode while some holder keeps it; gone with its last holder.
#include "engine/model/StretchedAssetCache.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace quenlar::engine {
namespace {

std::shared_ptr<const AudioAsset> assetOf(std::size_t frames) {
    auto asset = std::make_shared<AudioAsset>();
    asset->sampleRate = 48000.0;
    asset->channels.assign(1, std::vector<float>(frames, 0.5f));
    return asset;
}

struct Counted {
    int made = 0;
    StretchedAssetCache::Make make(std::size_t frames) {
        return [this, frames] {
            ++made;
            return assetOf(frames);
        };
    }
};

TEST(StretchedAssetCache, EqualKeysShareOneRenderingAndEachDifferenceMakesItsOwn) {
    const auto source = assetOf(100);
    const auto other = assetOf(100); // same content, another asset
    const StretchKey base{source, 10, 50, 1.5, false};
    struct Case {
        const char* name;
        StretchKey key;
    };
    const Case differing[] = {
        {"another source", {other, 10, 50, 1.5, false}},
        {"another offset", {source, 11, 50, 1.5, false}},
        {"another length", {source, 10, 49, 1.5, false}},
        {"another factor", {source, 10, 50, 1.25, false}},
        {"another mode", {source, 10, 50, 1.5, true}},
    };
    StretchedAssetCache cache;
    Counted counter;
    const auto first = cache.obtain(base, counter.make(75));
    std::vector<std::shared_ptr<const AudioAsset>> copies;
    for (int k = 0; k < 64; ++k)
        copies.push_back(cache.obtain(base, counter.make(75)));
    EXPECT_EQ(counter.made, 1);
    for (const auto& copy : copies)
        EXPECT_EQ(copy.get(), first.get());
    EXPECT_EQ(cache.liveRenderings(), 1u);

    for (const Case& c : differing) {
        SCOPED_TRACE(c.name);
        const int before = counter.made;
        const auto made = cache.obtain(c.key, counter.make(75));
        EXPECT_EQ(counter.made, before + 1);
        EXPECT_NE(made.get(), first.get());
        EXPECT_EQ(cache.obtain(c.key, counter.make(75)).get(), made.get());
        EXPECT_EQ(counter.made, before + 1);
    }
}

TEST(StretchedAssetCache, ARenderingGoesWithItsLastHolderAndIsMadeAgainAfter) {
    const auto source = assetOf(100);
    const StretchKey key{source, 0, 100, 2.0, true};
    StretchedAssetCache cache;
    Counted counter;
    auto a = cache.obtain(key, counter.make(200));
    auto b = cache.obtain(key, counter.make(200));
    const std::weak_ptr<const AudioAsset> watch = a;
    a.reset();
    EXPECT_FALSE(watch.expired()); // b still holds it
    b.reset();
    EXPECT_TRUE(watch.expired()); // the cache holds none
    EXPECT_EQ(cache.liveRenderings(), 0u);
    const auto again = cache.obtain(key, counter.make(200));
    EXPECT_EQ(counter.made, 2);
    EXPECT_EQ(again->numFrames(), 200);
    EXPECT_EQ(cache.liveRenderings(), 1u);
}

TEST(StretchedAssetCache, AFailedRenderingLeavesNothingBehind) {
    const auto source = assetOf(100);
    const StretchKey key{source, 0, 100, 4.0, false};
    StretchedAssetCache cache;
    EXPECT_THROW(cache.obtain(key, []() -> std::shared_ptr<const AudioAsset> { throw std::bad_alloc(); }),
                 std::bad_alloc);
    EXPECT_EQ(cache.liveRenderings(), 0u);
    Counted counter;
    EXPECT_EQ(cache.obtain(key, counter.make(400))->numFrames(), 400);
    EXPECT_EQ(counter.made, 1);
}

} // namespace
} // namespace quenlar::engine
