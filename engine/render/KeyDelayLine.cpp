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
    takeOverOnce();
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

void KeyDelayLine::takeOverOnce() noexcept {
    if (played_.load(std::memory_order_relaxed))
        return;
    // A predecessor that never played (graphs built one after another before
    // a block took any) holds nothing: go on from the one that played last.
    // Each unplayed line keeps its own predecessor alive, so the chain holds.
    const KeyDelayLine* from = predecessor_.load(std::memory_order_acquire);
    while (from != nullptr && !from->played_.load(std::memory_order_acquire))
        from = from->predecessor_.load(std::memory_order_acquire);
    if (from != nullptr)
        takeOver(*from);
    played_.store(true, std::memory_order_release);
}

std::int64_t KeyDelayLine::follow(std::int64_t position, std::int64_t n, std::int64_t target) noexcept {
    takeOverOnce();
    if (running_ < 0 || position != nextPosition_)
        running_ = target;
    running_ = std::clamp<std::int64_t>(running_, 0, longestDelay());
    nextPosition_ = position + n;
    return running_;
}

void KeyDelayLine::takeOver(const KeyDelayLine& from) noexcept {
    running_ = from.running_;
    nextPosition_ = from.nextPosition_;
    // The predecessor's history, oldest first, so that its last sample lies just before next_ = 0.
    const std::int64_t count = std::min(from.capacity_, capacity_);
    for (int c = 0; c < 2; ++c) {
        const float* old = from.storage_[c].data();
        float* ring = storage_[c].data();
        for (std::int64_t j = 1; j <= count; ++j) {
            std::int64_t at = (from.next_ - j) % from.capacity_;
            if (at < 0)
                at += from.capacity_;
            ring[capacity_ - j] = old[at];
        }
        for (std::int64_t at = 0; at < maxBlock_; ++at)
            ring[at + capacity_] = ring[at];
    }
    next_ = 0;
}

void KeyDelayLine::inherit(std::shared_ptr<KeyDelayLine> line) {
    if (!line || line->maxBlock_ != maxBlock_ || played_.load(std::memory_order_acquire))
        return;
    predecessor_.store(line.get(), std::memory_order_release);
    predecessorHold_ = std::move(line);
}

void KeyDelayLine::releaseTaken() noexcept {
    if (predecessorHold_ && played_.load(std::memory_order_acquire)) {
        predecessor_.store(nullptr, std::memory_order_relaxed);
        predecessorHold_.reset();
    }
}

} // namespace quenlar::engine
