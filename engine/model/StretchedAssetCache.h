#pragma once
// The stretched renderings clips hold, shared: clips that play the same region
// of the same source asset by the same factor and mode hold one asset, however
// many copies, undo steps or loads made them. The cache holds weak pointers,
// so a rendering goes with the last clip that holds it, but for the newest
// renderings made or reused within the cache's keep budget, which it holds
// itself: a step back to the stretch before finds its rendering there (undo
// entries keep no audio of their own). The renderings alive at once are held
// to a memory limit as well: a rendering that would pass it is not made, as if
// memory had run out, so no project, however small its file, makes the engine
// hold more stretched audio than that. Owned by the engine's assets; main
// thread, core mutex held.

#include "engine/model/AudioAsset.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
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
    // in bytes (0: none; only clips hold renderings). limitBytes: the samples
    // of all renderings alive at once, held by clips or kept (see Rebuild).
    explicit StretchedAssetCache(std::size_t keepBytes = 0, std::size_t limitBytes = SIZE_MAX)
        : keepBudget(keepBytes), limit(limitBytes) {}

    // The rendering of `key` some clip still holds; otherwise make() runs and
    // its result, of `bytes` bytes of samples, is kept (weakly) for the next
    // clip asking for the same key. When those bytes would take the renderings
    // alive past the limit, the cache first lets go of the oldest renderings
    // only it holds; when they still would, nothing is made and std::bad_alloc
    // is thrown. A throw leaves the cache as it was, but for renderings it no
    // longer keeps.
    std::shared_ptr<const AudioAsset> obtain(const StretchKey& key, std::size_t bytes, const Make& make);
    // Renderings still held by some clip (or kept by the cache).
    std::size_t liveRenderings() const;
    // The bytes of samples of the renderings alive (held by clips or kept).
    std::size_t liveBytes() const;

    // While a whole session is built anew beside the one it replaces (a load,
    // an undo or redo, a rate change), the limit holds for the renderings the
    // new session obtains, made or reused: the old session's go with it once
    // the new one is in place. One at a time; a nested one changes nothing.
    class Rebuild {
    public:
        explicit Rebuild(StretchedAssetCache& cache);
        ~Rebuild();
        Rebuild(const Rebuild&) = delete;
        Rebuild& operator=(const Rebuild&) = delete;

    private:
        StretchedAssetCache* owner = nullptr;
    };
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
    // Whether `bytes` more fit the limit: against the renderings alive, after
    // letting go of kept ones that nothing else holds, oldest first, as far as
    // needed (or against those a running rebuild obtained).
    bool makeRoom(std::size_t bytes);
    // A rendering a running rebuild obtained, counted once.
    void countForRebuild(const std::shared_ptr<const AudioAsset>& rendering);
    // `rendering` becomes the newest kept one; the oldest go past the budget.
    void keep(const std::shared_ptr<const AudioAsset>& rendering);

    std::map<Key, std::weak_ptr<const AudioAsset>, KeyLess> entries;
    std::size_t keepBudget = 0;
    std::deque<std::shared_ptr<const AudioAsset>> kept; // newest first
    std::size_t keptTotal = 0;
    std::size_t limit = SIZE_MAX;
    bool rebuilding = false;
    std::set<std::shared_ptr<const AudioAsset>> rebuilt; // what a running rebuild obtained
    std::size_t rebuiltTotal = 0;
};

} // namespace quenlar::engine
