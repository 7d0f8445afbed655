#include "engine/model/AudioAsset.h"

#include <sys/mman.h>

namespace quenlar::engine {

AudioAsset::~AudioAsset() {
    mapGuard.reset();
    if (mapBase != nullptr)
        ::munmap(mapBase, mapLength);
}

void AudioAsset::BlockRelease::operator()(float* block) const noexcept {
    if (block != nullptr)
        ::munmap(block, bytes);
}

std::int64_t AudioAsset::numFrames() const noexcept {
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
