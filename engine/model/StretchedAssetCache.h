#pragma once
// The stretched renderings clips hold, shared: clips that play the same region
// of the same source asset by the same factor and mode hold one asset, however
// many copies, undo steps or loads made them. The cache holds weak pointers,
// so a rendering goes with the last clip that holds it, but for the newest
// renderings made or reused within the cache's keep budget, which it holds
// itself: a step back to the stretch before finds its rendering there (undo
// entries keep no audio of their own). Owned by the engine's assets; main
// thread, core mutex held.

#include "engine/model/AudioAsset.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

namespace quenlar::engine {

// What a stretched rendering is made from: the source asset itself (its
// identity, not its path, so a file loaded again at another rate or after a
// change is another source), its region, the factor and the mode.
struct StretchKey {
    std::shared_ptr<const AudioAsset> source;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    double ratio = 1.0;
    bool warp = false;
};

class StretchedAssetCache {
public:
    using Make = std::function<std::shared_ptr<const AudioAsset>()>;

    // keepBytes: the samples of the newest renderings the cache holds itself,
    // in bytes (0: none; only clips hold renderings).
    explicit StretchedAssetCache(std::size_t keepBytes = 0) : keepBudget(keepBytes) {}

    // The rendering of `key` some clip still holds; otherwise make() runs and
    // its result is kept (weakly) for the next clip asking for the same key.
    // A throw from make() leaves the cache as it was.
    std::shared_ptr<const AudioAsset> obtain(const StretchKey& key, const Make& make);
    // Renderings still held by some clip (or kept by the cache).
    std::size_t liveRenderings() const;
    // The bytes of samples the cache holds itself: at most the keep budget.
    std::size_t keptBytes() const { return keptTotal; }
    // Lets go of every rendering the cache holds itself (a new, empty session).
    void dropKept();
    // Lets go of those it holds itself that are not at `rate` (the session's
    // rate changed: they were made from sources of the old rate).
    void dropKeptNotAt(double rate);
    // Lets go of those it holds itself whose source is freed: no key can name
    // that source again (a source loaded anew is another asset).
    void dropKeptOfGoneSources();

private:
    // The source is held weakly too: its control block stays while the entry
    // does, so a new source can never be mistaken for a freed one.
    using Key = std::tuple<std::weak_ptr<const AudioAsset>, std::int64_t, std::int64_t, double, bool>;
    struct KeyLess {
        bool operator()(const Key& a, const Key& b) const;
    };
    void dropExpired();
    // `rendering` becomes the newest kept one; the oldest go past the budget.
    void keep(const std::shared_ptr<const AudioAsset>& rendering);

    std::map<Key, std::weak_ptr<const AudioAsset>, KeyLess> entries;
    std::size_t keepBudget = 0;
    std::deque<std::shared_ptr<const AudioAsset>> kept; // newest first
    std::size_t keptTotal = 0;
};

} // namespace quenlar::engine
