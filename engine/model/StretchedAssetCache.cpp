/*
 * Shares stretched renderings of audio sources: entries map a source, held weakly, with offset,
 * length, ratio and warp to a weak rendering, so a rendering lives only while a clip, a graph or
 * the kept list holds it. kept is a newest-first list of strong references within keepBudget
 * bytes. obtain reuses a live rendering or makes one within limit; while a Rebuild is open, room
 * is judged by what the new session has asked for.
 */
#include "engine/model/StretchedAssetCache.h"

#include <algorithm>
#include <new>

namespace quenlar::engine {
namespace {

// For example, 2 channels of 48000 frames of 4-byte floats come to 384000 bytes.
std::size_t sampleBytes(const AudioAsset& rendering) {
    return static_cast<std::size_t>(rendering.numChannels()) * static_cast<std::size_t>(rendering.numFrames()) *
           sizeof(float);
}

} // namespace

// owner_less compares control blocks, so a key keeps its place in the map after its source
// expires; equal sources fall to the other four fields.
bool StretchedAssetCache::KeyLess::operator()(const Key& a, const Key& b) const {
    const std::owner_less<std::weak_ptr<const AudioAsset>> sourceLess;
    if (sourceLess(std::get<0>(a), std::get<0>(b)))
        return true;
    if (sourceLess(std::get<0>(b), std::get<0>(a)))
        return false;
    return std::tie(std::get<1>(a), std::get<2>(a), std::get<3>(a), std::get<4>(a)) <
           std::tie(std::get<1>(b), std::get<2>(b), std::get<3>(b), std::get<4>(b));
}

// A live rendering of an equal key is returned and kept as newest; otherwise make runs only after
// room for bytes is found, and bad_alloc is thrown when none is.
std::shared_ptr<const AudioAsset> StretchedAssetCache::obtain(const StretchKey& key, std::size_t bytes,
                                                             const Make& make) {
    const Key k{key.source, key.offset, key.length, key.ratio, key.warp};
    if (const auto it = entries.find(k); it != entries.end())
        if (std::shared_ptr<const AudioAsset> held = it->second.lock()) {
            countForRebuild(held);
            keep(held);
            return held;
        }
    if (!makeRoom(bytes))
        throw std::bad_alloc();
    std::shared_ptr<const AudioAsset> made = make();
    dropExpired();
    entries.insert_or_assign(k, made);
    countForRebuild(made);
    keep(made);
    return made;
}

std::size_t StretchedAssetCache::liveBytes() const {
    std::size_t total = 0;
    for (const auto& [key, rendering] : entries)
        if (const std::shared_ptr<const AudioAsset> live = rendering.lock())
            total += sampleBytes(*live);
    return total;
}

bool StretchedAssetCache::makeRoom(std::size_t bytes) {
    // Also keeps limit - bytes from wrapping below zero; e.g. limit 100 and bytes 30 leave room
    // while live bytes stay at 70 or less.
    if (bytes > limit)
        return false;
    if (rebuilding) // what the cache keeps is not the new session's
        return rebuiltTotal <= limit - bytes;
    // Evicts, searching from the oldest end, the first rendering that only kept holds, until live
    // bytes fit.
    while (liveBytes() > limit - bytes) {
        // Letting go of one some clip (or graph) still holds frees nothing.
        const auto alone = std::find_if(kept.rbegin(), kept.rend(),
                                        [](const std::shared_ptr<const AudioAsset>& r) { return r.use_count() == 1; });
        if (alone == kept.rend())
            return false;
        keptTotal -= sampleBytes(**alone);
        kept.erase(std::next(alone).base());
    }
    return true;
}

void StretchedAssetCache::countForRebuild(const std::shared_ptr<const AudioAsset>& rendering) {
    // The set counts each rendering once per rebuild.
    if (rebuilding && rebuilt.insert(rendering).second)
        rebuiltTotal += sampleBytes(*rendering);
}

StretchedAssetCache::Rebuild::Rebuild(StretchedAssetCache& cache) {
    // A nested Rebuild leaves owner unset, so only the outermost one ends the rebuild.
    if (cache.rebuilding)
        return;
    cache.rebuilding = true;
    owner = &cache;
}

StretchedAssetCache::Rebuild::~Rebuild() {
    if (owner == nullptr)
        return;
    owner->rebuilding = false;
    owner->rebuilt.clear();
    owner->rebuiltTotal = 0;
}

void StretchedAssetCache::keep(const std::shared_ptr<const AudioAsset>& rendering) {
    if (keepBudget == 0)
        return;
    // Keeping never throws past here: a failed push leaves the rendering unkept.
    const auto at = std::find(kept.begin(), kept.end(), rendering);
    if (at != kept.end()) {
        std::rotate(kept.begin(), at, at + 1); // the newest again
        return;
    }
    const std::size_t bytes = sampleBytes(*rendering);
    // Without this, one rendering over budget would evict every other kept rendering and then
    // itself.
    if (bytes > keepBudget)
        return;
    try {
        kept.push_front(rendering);
    } catch (const std::bad_alloc&) {
        return;
    }
    keptTotal += bytes;
    // The new rendering fits the budget alone, so popping the oldest stops before reaching it.
    while (keptTotal > keepBudget) {
        keptTotal -= sampleBytes(*kept.back());
        kept.pop_back();
    }
}

void StretchedAssetCache::dropKeptNotAt(double rate) {
    std::erase_if(kept, [&](const std::shared_ptr<const AudioAsset>& rendering) {
        if (isAtRate(*rendering, rate))
            return false;
        keptTotal -= sampleBytes(*rendering);
        return true;
    });
    dropExpired();
}

void StretchedAssetCache::dropKeptOfGoneSources() {
    // Only renderings whose source is gone yet that still live are let go from kept; any other
    // holder keeps them alive.
    for (const auto& [key, rendering] : entries) {
        if (!std::get<0>(key).expired())
            continue;
        const std::shared_ptr<const AudioAsset> gone = rendering.lock();
        if (!gone)
            continue;
        if (const auto at = std::find(kept.begin(), kept.end(), gone); at != kept.end()) {
            keptTotal -= sampleBytes(**at);
            kept.erase(at);
        }
    }
    dropExpired();
}

void StretchedAssetCache::dropKept() {
    kept.clear();
    keptTotal = 0;
    dropExpired();
}

std::size_t StretchedAssetCache::liveRenderings() const {
    std::size_t live = 0;
    for (const auto& [key, rendering] : entries)
        if (!rendering.expired())
            ++live;
    return live;
}

void StretchedAssetCache::dropExpired() {
    std::erase_if(entries, [](const auto& entry) { return entry.second.expired(); });
}

} // namespace quenlar::engine
