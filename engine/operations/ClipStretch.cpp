/*
 * Renders a stretched clip's audio and attaches it to the clip. stretchAssetRegion fills a new
 * planar asset channel by channel, warping or repitching each one. rebakeStretch checks the clip,
 * loads its source and clamps the stored region to the file. It then asks the shared cache for a
 * rendering, which is built by stretchAssetRegion when needed, and only after that writes the
 * region and the clip's play window. rebakeReadStretch runs the kept-region form and turns a
 * std::bad_alloc into a silent, missing clip.
 */
#include "engine/operations/ClipStretch.h"

#include "engine/dsp/TimeStretch.h"
#include "engine/model/AudioAsset.h"

#include <algorithm>
#include <new>

namespace quenlar::engine {

std::shared_ptr<const AudioAsset> stretchAssetRegion(const AudioAsset& source, std::int64_t offset,
                                                     std::int64_t length, double ratio, bool warp) {
    // m is the stretched frame count, so every channel holds m frames in the planar block.
    const std::int64_t m = stretchedLength(length, ratio);
    auto out = std::make_shared<AudioAsset>();
    out->sampleRate = source.sampleRate;
    out->file = source.file; // made from that file's audio
    const int channels = source.numChannels();
    // Every sample is written once straight into untouched pages (a source
    // without channels gives one channel of the block's zeros).
    float* block = out->allocatePlanarBlock(std::max(1, channels), m);
    for (int c = 0; c < channels; ++c) {
        // Channels lie back to back in the block: with m = 1000, channel 1 starts at sample 1000.
        float* samples = block + static_cast<std::size_t>(c) * static_cast<std::size_t>(m);
        const StretchSource src{source.channel(c), source.numFrames()};
        if (warp)
            warpChannel(src, offset, ratio, samples, m);
        else
            repitchChannel(src, offset, ratio, samples, m);
    }
    return out;
}

void rebakeStretch(ClipRecord& clip, const SourceLoader& load, StretchedAssetCache& cache, StretchedRegion region) {
    if (clip.kind == "midi" || clip.stretch == 1.0 || clip.origLengthSamples <= 0)
        return;
    // The check is written as a negation, so a NaN factor also lands here instead of reaching the
    // renderer.
    if (!(clip.stretch >= 0.25 && clip.stretch <= 4.0)) {
        clip.asset.reset();
        clip.missingAsset = true;
        return;
    }
    const std::shared_ptr<const AudioAsset> source = load(clip.filePath);
    if (!source) {
        clip.missingAsset = true;
        return;
    }
    // The region is what the file holds, whatever a document claims: a rendering
    // is never longer than the stretched file.
    const std::int64_t sourceFrames = source->numFrames();
    // Both ends are held to the file: with a 1000-frame file, a stored offset of -5 becomes 0, and
    // an offset of 1200 becomes 1000 with length 0, which marks the clip missing below.
    const std::int64_t offset = std::clamp<std::int64_t>(clip.origOffsetSamples, 0, sourceFrames);
    const std::int64_t length = std::min(clip.origLengthSamples, sourceFrames - offset);
    if (length <= 0) {
        clip.asset.reset();
        clip.missingAsset = true;
        return;
    }
    const bool warp = clip.stretchMode == "warp";
    // This byte size is passed to the cache with the request; it counts at least one channel,
    // matching the one-channel block a source without channels still allocates.
    const std::size_t bytes = static_cast<std::size_t>(std::max(1, source->numChannels())) *
                              static_cast<std::size_t>(stretchedLength(length, clip.stretch)) * sizeof(float);
    // Clips with the same source asset, clamped region, factor and mode give the same key; the
    // lambda renders the region when the cache needs a new rendering.
    std::shared_ptr<const AudioAsset> stretched =
        cache.obtain(StretchKey{source, offset, length, clip.stretch, warp}, bytes,
                     [&] { return stretchAssetRegion(*source, offset, length, clip.stretch, warp); });
    // The clip's fields are written only after obtain returns, so a throw from the cache or the
    // rendering leaves the clip as it was.
    clip.origOffsetSamples = offset;
    clip.origLengthSamples = length;
    const std::int64_t frames = stretched->numFrames();
    if (region == StretchedRegion::whole) {
        clip.sourceOffsetSamples = 0;
        clip.lengthSamples = frames;
    } else {
        // The stored window is pulled inside the rendering: with 500 frames, offset 600 and length
        // 200 become offset 499 and length 1.
        clip.sourceOffsetSamples = std::clamp<std::int64_t>(clip.sourceOffsetSamples, 0, frames - 1);
        clip.lengthSamples = std::clamp<std::int64_t>(clip.lengthSamples, 1, frames - clip.sourceOffsetSamples);
    }
    clip.asset = std::move(stretched);
    clip.missingAsset = false;
}

bool rebakeReadStretch(ClipRecord& clip, const SourceLoader& load, StretchedAssetCache& cache) {
    try {
        rebakeStretch(clip, load, cache, StretchedRegion::kept);
        return true;
    } catch (const std::bad_alloc&) {
        clip.asset.reset();
        clip.missingAsset = true;
        return false;
    }
}

} // namespace quenlar::engine
