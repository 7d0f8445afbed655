// Real-time code (write, window): no lock, no allocation.
#include "engine/render/KeyDelayLine.h"

#include <algorithm>

namespace quenlar::engine {

KeyDelayLine::KeyDelayLine(std::int64_t delay, std::int64_t maxBlock)
    : capacity_(std::max<std::int64_t>(0, delay) + std::max<std::int64_t>(1, maxBlock)),
      maxBlock_(std::max<std::int64_t>(1, maxBlock)) {
    for (std::vector<float>& channel : storage_)
        channel.assign(static_cast<std::size_t>(capacity_ + maxBlock_), 0.0f);
}

void KeyDelayLine::clear() noexcept {
    for (std::vector<float>& channel : storage_)
        std::fill(channel.begin(), channel.end(), 0.0f);
    next_ = 0;
}

void KeyDelayLine::write(const float* const* pair, std::int64_t n) noexcept {
    n = std::min(n, maxBlock_);
    for (int c = 0; c < 2; ++c) {
        float* ring = storage_[c].data();
        const float* from = pair[c];
        std::int64_t at = next_;
        for (std::int64_t i = 0; i < n; ++i) {
            const float x = from != nullptr ? from[i] : 0.0f;
            ring[at] = x;
            if (at < maxBlock_)
                ring[at + capacity_] = x;
            at = at + 1 < capacity_ ? at + 1 : 0;
        }
    }
    next_ = (next_ + n) % capacity_;
}

void KeyDelayLine::window(std::int64_t n, std::int64_t delay, const float* window[2]) const noexcept {
    n = std::min(n, maxBlock_);
    delay = std::clamp<std::int64_t>(delay, 0, longestDelay());
    // The block starts n samples before the next write, `delay` further back.
    std::int64_t start = (next_ - n - delay) % capacity_;
    if (start < 0)
        start += capacity_;
    window[0] = storage_[0].data() + start;
    window[1] = storage_[1].data() + start;
}

} // namespace quenlar::engine
