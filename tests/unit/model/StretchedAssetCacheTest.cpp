// The cache of stretched renderings: one rendering per source, region, factor
// and mode while some holder keeps it; gone with its last holder.
#include "engine/model/StretchedAssetCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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
    const auto first = cache.obtain(base, 75 * sizeof(float), counter.make(75));
    std::vector<std::shared_ptr<const AudioAsset>> copies;
    for (int k = 0; k < 64; ++k)
        copies.push_back(cache.obtain(base, 75 * sizeof(float), counter.make(75)));
    EXPECT_EQ(counter.made, 1);
    for (const auto& copy : copies)
        EXPECT_EQ(copy.get(), first.get());
    EXPECT_EQ(cache.liveRenderings(), 1u);

    for (const Case& c : differing) {
        SCOPED_TRACE(c.name);
        const int before = counter.made;
        const auto made = cache.obtain(c.key, 75 * sizeof(float), counter.make(75));
        EXPECT_EQ(counter.made, before + 1);
        EXPECT_NE(made.get(), first.get());
        EXPECT_EQ(cache.obtain(c.key, 75 * sizeof(float), counter.make(75)).get(), made.get());
        EXPECT_EQ(counter.made, before + 1);
    }
}

TEST(StretchedAssetCache, ARenderingGoesWithItsLastHolderAndIsMadeAgainAfter) {
    const auto source = assetOf(100);
    const StretchKey key{source, 0, 100, 2.0, true};
    StretchedAssetCache cache;
    Counted counter;
    auto a = cache.obtain(key, 200 * sizeof(float), counter.make(200));
    auto b = cache.obtain(key, 200 * sizeof(float), counter.make(200));
    const std::weak_ptr<const AudioAsset> watch = a;
    a.reset();
    EXPECT_FALSE(watch.expired()); // b still holds it
    b.reset();
    EXPECT_TRUE(watch.expired()); // the cache holds none
    EXPECT_EQ(cache.liveRenderings(), 0u);
    const auto again = cache.obtain(key, 200 * sizeof(float), counter.make(200));
    EXPECT_EQ(counter.made, 2);
    EXPECT_EQ(again->numFrames(), 200);
    EXPECT_EQ(cache.liveRenderings(), 1u);
}

TEST(StretchedAssetCache, AFailedRenderingLeavesNothingBehind) {
    const auto source = assetOf(100);
    const StretchKey key{source, 0, 100, 4.0, false};
    StretchedAssetCache cache;
    EXPECT_THROW(cache.obtain(key, 400 * sizeof(float),
                              []() -> std::shared_ptr<const AudioAsset> { throw std::bad_alloc(); }),
                 std::bad_alloc);
    EXPECT_EQ(cache.liveRenderings(), 0u);
    Counted counter;
    EXPECT_EQ(cache.obtain(key, 400 * sizeof(float), counter.make(400))->numFrames(), 400);
    EXPECT_EQ(counter.made, 1);
}

// With a keep budget the cache itself holds the newest renderings made or
// reused, as many as fit: an older one goes once newer ones fill the budget,
// one larger than the whole budget is never kept, and dropKept lets go of all.
TEST(StretchedAssetCache, KeepsTheNewestRenderingsWithinItsBudget) {
    const auto source = assetOf(1000);
    const std::size_t frameBytes = sizeof(float); // one channel
    StretchedAssetCache cache(1000 * frameBytes); // room for 1000 frames in all
    Counted counter;
    struct Step {
        double ratio;
        std::size_t frames;
        std::vector<double> keptAfter; // the ratios still alive once the caller let go
    };
    const std::vector<Step> steps = {
        {0.4, 400, {0.4}},
        {0.5, 500, {0.4, 0.5}},
        {0.3, 300, {0.5, 0.3}},          // 1200 frames: the oldest (0.4) goes
        {0.5, 500, {0.5, 0.3}},          // reused: the newest again, nothing made
        {0.6, 450, {0.5, 0.6}},          // 1250: 0.3 (now the oldest) goes
        {2.0, 2000, {0.5, 0.6}},         // larger than the budget: not kept at all
    };
    std::map<double, std::weak_ptr<const AudioAsset>> watch;
    int made = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.ratio);
        const StretchKey key{source, 0, 1000, step.ratio, false};
        const bool known = watch.count(step.ratio) > 0 && !watch[step.ratio].expired();
        watch[step.ratio] = cache.obtain(key, step.frames * sizeof(float), counter.make(step.frames)); // the caller lets go at once
        made += known ? 0 : 1;
        EXPECT_EQ(counter.made, made);
        std::size_t keptFrames = 0;
        for (const auto& [ratio, rendering] : watch) {
            const bool expected =
                std::find(step.keptAfter.begin(), step.keptAfter.end(), ratio) != step.keptAfter.end();
            EXPECT_EQ(!rendering.expired(), expected) << "ratio " << ratio;
            if (const auto held = rendering.lock())
                keptFrames += static_cast<std::size_t>(held->numFrames());
        }
        EXPECT_EQ(cache.keptBytes(), keptFrames * frameBytes);
        EXPECT_LE(cache.keptBytes(), 1000 * frameBytes);
    }
    // A new session rate lets go of those made at another rate only.
    const std::weak_ptr<const AudioAsset> otherRate = cache.obtain(StretchKey{source, 0, 1000, 0.1, false}, 40 * sizeof(float), [] {
        auto asset = std::make_shared<AudioAsset>();
        asset->sampleRate = 44100.0;
        asset->channels.assign(1, std::vector<float>(40, 0.5f)); // 990 frames kept in all: nothing else goes
        return std::shared_ptr<const AudioAsset>(asset);
    });
    ASSERT_FALSE(otherRate.expired());
    cache.dropKeptNotAt(48000.0);
    EXPECT_TRUE(otherRate.expired());
    EXPECT_FALSE(watch[0.5].expired());
    EXPECT_FALSE(watch[0.6].expired());
    cache.dropKept();
    EXPECT_EQ(cache.keptBytes(), 0u);
    for (const auto& [ratio, rendering] : watch)
        EXPECT_TRUE(rendering.expired()) << "ratio " << ratio;
    EXPECT_EQ(cache.liveRenderings(), 0u);
}

// A kept rendering whose source is freed can never be asked for again (a
// source loaded anew is another asset): the cache lets go of it, and keeps
// those of sources still alive.
TEST(StretchedAssetCache, LetsGoOfKeptRenderingsWhoseSourceIsGone) {
    auto gone = assetOf(100);
    const auto alive = assetOf(100);
    StretchedAssetCache cache(1000 * sizeof(float));
    Counted counter;
    const std::weak_ptr<const AudioAsset> ofGone = cache.obtain(StretchKey{gone, 0, 100, 2.0, false},
                                                                200 * sizeof(float), counter.make(200));
    const std::weak_ptr<const AudioAsset> ofAlive = cache.obtain(StretchKey{alive, 0, 100, 3.0, false},
                                                                 300 * sizeof(float), counter.make(300));
    ASSERT_FALSE(ofGone.expired()); // kept by the cache alone
    EXPECT_EQ(cache.keptBytes(), 500 * sizeof(float));

    cache.dropKeptOfGoneSources();
    EXPECT_FALSE(ofGone.expired()); // its source still lives
    gone.reset();
    cache.dropKeptOfGoneSources();
    EXPECT_TRUE(ofGone.expired());
    EXPECT_FALSE(ofAlive.expired());
    EXPECT_EQ(cache.keptBytes(), 300 * sizeof(float));
    EXPECT_EQ(cache.liveRenderings(), 1u);
}

// The renderings alive at once stay within the limit: one that would pass it
// is not made (std::bad_alloc, its maker never run), the oldest renderings
// only the cache keeps go first to make room, and reusing one alive always
// succeeds. Each step obtains a rendering of `frames` frames under its factor,
// holds it or lets go at once, and may first let go of one held before.
TEST(StretchedAssetCache, HoldsTheRenderingsAliveToItsLimit) {
    const auto source = assetOf(1000);
    StretchedAssetCache cache(1000 * sizeof(float), 1000 * sizeof(float));
    enum Outcome { made, reused, refused };
    struct Step {
        double ratio;
        std::size_t frames;
        bool hold;
        double release; // 0: none
        Outcome outcome;
        std::vector<double> aliveAfter;
    };
    const std::vector<Step> steps = {
        {0.4, 400, false, 0, made, {0.4}},                 // kept by the cache only
        {0.5, 500, false, 0, made, {0.4, 0.5}},            // 900 alive, all kept
        {0.3, 300, true, 0, made, {0.5, 0.3}},             // 1200: the oldest kept (0.4) goes first
        {0.6, 600, true, 0, made, {0.3, 0.6}},             // 1400: then 0.5
        {0.7, 200, true, 0, refused, {0.3, 0.6}},          // 1100, and the caller holds all that is alive
        {0.6, 600, true, 0, reused, {0.3, 0.6}},           // nothing new: at the limit still
        {0.8, 100, true, 0, made, {0.3, 0.6, 0.8}},        // exactly 1000
        {0.7, 200, true, 0.6, made, {0.3, 0.8, 0.7}},      // 0.6 let go: kept, then dropped for room, not 0.3
        {4.0, 1001, false, 0, refused, {0.3, 0.8, 0.7}},   // past the limit on its own
    };
    Counted counter;
    std::map<double, std::shared_ptr<const AudioAsset>> held;
    std::map<double, std::weak_ptr<const AudioAsset>> watch;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.ratio);
        held.erase(step.release);
        const StretchKey key{source, 0, 1000, step.ratio, false};
        const int before = counter.made;
        std::shared_ptr<const AudioAsset> got;
        if (step.outcome == refused) {
            EXPECT_THROW(cache.obtain(key, step.frames * sizeof(float), counter.make(step.frames)), std::bad_alloc);
        } else {
            got = cache.obtain(key, step.frames * sizeof(float), counter.make(step.frames));
            watch[step.ratio] = got;
        }
        EXPECT_EQ(counter.made, before + (step.outcome == made ? 1 : 0));
        if (step.hold && got)
            held[step.ratio] = got;
        got.reset();
        for (const auto& [ratio, rendering] : watch)
            EXPECT_EQ(!rendering.expired(), std::count(step.aliveAfter.begin(), step.aliveAfter.end(), ratio) == 1)
                << "ratio " << ratio;
        EXPECT_LE(cache.liveBytes(), 1000 * sizeof(float));
    }
}

// While a session is rebuilt beside the one it replaces, the limit holds for
// what the rebuild obtains (made or reused), not for the old session's
// renderings; once it ends, for everything alive again.
TEST(StretchedAssetCache, ARebuildIsHeldToTheLimitOnItsOwn) {
    const auto source = assetOf(1000);
    StretchedAssetCache cache(0, 1000 * sizeof(float));
    Counted counter;
    const auto key = [&](double ratio) { return StretchKey{source, 0, 1000, ratio, false}; };
    const auto obtain = [&](double ratio, std::size_t frames) {
        return cache.obtain(key(ratio), frames * sizeof(float), counter.make(frames));
    };
    auto old = obtain(0.8, 800); // the session being replaced
    std::shared_ptr<const AudioAsset> fresh;
    {
        const StretchedAssetCache::Rebuild rebuild(cache);
        const StretchedAssetCache::Rebuild nested(cache); // changes nothing
        fresh = obtain(0.7, 700);                        // 1500 alive, 700 rebuilt
        EXPECT_EQ(counter.made, 2);
        EXPECT_THROW(obtain(0.4, 400), std::bad_alloc); // 1100 rebuilt
        EXPECT_EQ(obtain(0.8, 800).get(), old.get());    // reused: 1500 rebuilt, nothing made
        EXPECT_THROW(obtain(0.01, 1), std::bad_alloc);
        EXPECT_EQ(counter.made, 2);
    }
    EXPECT_THROW(obtain(0.3, 300), std::bad_alloc); // 1500 alive
    old.reset();
    EXPECT_EQ(obtain(0.3, 300)->numFrames(), 300); // 1000 alive
    EXPECT_EQ(counter.made, 3);
}

} // namespace
} // namespace quenlar::engine
