#pragma once
// The decoded audio of one file as planar 32-bit floats at the session rate,
// shared immutably (shared_ptr<const AudioAsset>) by clips, graph snapshots,
// renders and analyses. The samples live in `channels`, or are reached through
// `mappedChannels`: in a memory-mapped asset cache file (`mapBase`), or in the
// one block the loader decoded them into (`samples`).
// Made on the main thread under the core mutex; read lock-free by the audio
// thread and the mix workers once published; the last owner frees or unmaps it.

#include "engine/platform/FileIdentity.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quenlar::engine {

struct AudioAsset {
    AudioAsset() = default;
    ~AudioAsset();
    AudioAsset(const AudioAsset&) = delete;
    AudioAsset& operator=(const AudioAsset&) = delete;

    std::vector<std::vector<float>> channels;     // decoded samples; empty for a mapped asset
    double sampleRate = 0.0;
    std::vector<const float*> mappedChannels;     // each channel's start in the mapping or in `samples`;
                                                  // empty when the samples are in `channels`
    std::int64_t mappedFrames = 0;
    void* mapBase = nullptr;                      // start of the mapping, owned by this asset
    std::size_t mapLength = 0;
    // Whatever keeps the mapping safe while it is mapped (the loader's guard
    // against the file being cut short); released before the unmap.
    std::shared_ptr<const void> mapGuard;
    // One planar block the loader decoded into: anonymous memory, unmapped with the asset.
    struct BlockRelease {
        std::size_t bytes;
        void operator()(float* block) const noexcept;
    };
    std::unique_ptr<float, BlockRelease> samples;
    // The file the samples were read from as it was then (for a stretched
    // rendering: the file of its source); empty for audio made without one.
    // Set by the engine's assets before anyone else shares the asset: a clip's
    // undo entry keeps it in place of the audio, to find these samples again.
    std::optional<FileIdentity> file;

    // Gives the asset one planar block of `channels` x `frames` floats in fresh
    // anonymous memory (`samples`, reached through `mappedChannels`) and returns
    // its start: channel c begins at c x frames. The pages are not written, so
    // a maker that writes every sample once pays one first touch per page and
    // no clearing; what the maker does not write reads as 0. The memory goes
    // back to the system with the asset. Main thread, before the asset is
    // shared; throws std::bad_alloc when the address space cannot be had.
    float* allocatePlanarBlock(int channels, std::int64_t frames);

    // Readers use these three, never the fields. They allocate nothing and take
    // no lock, so the audio thread may call them.
    std::int64_t numFrames() const noexcept;
    int numChannels() const noexcept;
    const float* channel(int index) const noexcept;
};

// Whether the asset's samples are at `rate`. An asset never changes rate: after
// the session rate changed, its file must be loaded again.
inline bool isAtRate(const AudioAsset& asset, double rate) noexcept {
    return std::abs(asset.sampleRate - rate) <= 1e-6;
}

} // namespace quenlar::engine
