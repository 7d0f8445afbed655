#pragma once
// The stretched renderings clips hold, shared: clips that play the same region
// of the same source asset by the same factor and mode hold one asset, however
// many copies, undo steps or loads made them. The cache holds weak pointers
// only, so a rendering goes with the last clip that holds it. Owned by the
// engine's assets; main thread, core mutex held.

#include "engine/model/AudioAsset.h"

#include <cstddef>
#include <cstdint>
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

    // The rendering of `key` some clip still holds; otherwise make() runs and
    // its result is kept (weakly) for the next clip asking for the same key.
    // A throw from make() leaves the cache as it was.
    std::shared_ptr<const AudioAsset> obtain(const StretchKey& key, const Make& make);
    // Renderings still held by some clip.
    std::size_t liveRenderings() const;

private:
    // The source is held weakly too: its control block stays while the entry
    // does, so a new source can never be mistaken for a freed one.
    using Key = std::tuple<std::weak_ptr<const AudioAsset>, std::int64_t, std::int64_t, double, bool>;
    struct KeyLess {
        bool operator()(const Key& a, const Key& b) const;
    };
    void dropExpired();

    std::map<Key, std::weak_ptr<const AudioAsset>, KeyLess> entries;
};

} // namespace quenlar::engine
