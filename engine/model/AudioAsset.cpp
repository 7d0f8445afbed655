/*
 * Implements the asset's ownership and its readers. The destructor drops the mapping guard and
 * then unmaps a cache mapping. `allocatePlanarBlock` builds one anonymous planar block and points
 * `mappedChannels` into it. The three readers take the mapped path whenever `mappedChannels` is
 * non-empty and fall back to `channels` otherwise.
 */
#include "engine/model/AudioAsset.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace quenlar::engine {

AudioAsset::~AudioAsset() {
    mapGuard.reset();
    // `mapBase` stays null for an asset that is not a cache mapping. `samples` is freed after this
    // body, when its `BlockRelease` deleter runs as the member is destroyed.
    if (mapBase != nullptr)
        ::munmap(mapBase, mapLength);
}

void AudioAsset::BlockRelease::operator()(float* block) const noexcept {
    if (block != nullptr)
        ::munmap(block, bytes);
}

float* AudioAsset::allocatePlanarBlock(int channelCount, std::int64_t frames) {
    // A request for zero channels still gets one channel, and negative frames count as 0. The byte
    // count is at least 1 because mmap rejects a zero length. For example, 2 channels x 48000
    // frames gives 384000 bytes.
    const std::size_t count = static_cast<std::size_t>(std::max(1, channelCount));
    const std::size_t perChannel = static_cast<std::size_t>(std::max<std::int64_t>(0, frames));
    const std::size_t bytes = std::max<std::size_t>(1, count * perChannel * sizeof(float));
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        throw std::bad_alloc();
    // Large pages where the system gives them: first touches are most of the
    // cost of making a long rendering.
    ::madvise(base, bytes, MADV_HUGEPAGE);
    auto* block = static_cast<float*>(base);
    // Assigning `samples` frees any block held before. Clearing `channels` means the readers only
    // see the new block.
    samples = std::unique_ptr<float, BlockRelease>(block, BlockRelease{bytes});
    channels.clear();
    mappedChannels.resize(count);
    for (std::size_t c = 0; c < count; ++c)
        mappedChannels[c] = block + c * perChannel;
    mappedFrames = static_cast<std::int64_t>(perChannel);
    return block;
}

std::int64_t AudioAsset::numFrames() const noexcept {
    // The mapped path is checked first, because an asset filled through `mappedChannels` keeps
    // `channels` empty.
    if (!mappedChannels.empty())
        return mappedFrames;
    return channels.empty() ? 0 : static_cast<std::int64_t>(channels.front().size());
}

int AudioAsset::numChannels() const noexcept {
    if (!mappedChannels.empty())
        return static_cast<int>(mappedChannels.size());
    return static_cast<int>(channels.size());
}

const float* AudioAsset::channel(int index) const noexcept {
    if (!mappedChannels.empty())
        return mappedChannels[static_cast<std::size_t>(index)];
    return channels[static_cast<std::size_t>(index)].data();
}

} // namespace quenlar::engine
