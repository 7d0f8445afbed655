// Runs on the audio thread: no lock, no allocation, no I/O, no logging.
#include "engine/platform/RealtimeScope.h"
#include "engine/recorder/Recorder.h"

#include <algorithm>
#include <cstring>

namespace quenlar::engine {

namespace {

// Copies `len` samples into the ring after its write index, wrapping at the end.
// What does not fit is the newest part of the block; it is counted and lost.
void pushToRing(TakeRing& ring, const float* src, std::int64_t len) {
    constexpr std::uint64_t n = TakeRing::kSlots;
    const std::uint64_t w = ring.writeIndex.load(std::memory_order_relaxed);
    const std::uint64_t r = ring.readIndex.load(std::memory_order_acquire);
    const std::uint64_t free = (r + n - w - 1) % n;
    const std::uint64_t want = static_cast<std::uint64_t>(len);
    const std::uint64_t k = std::min(want, free);
    const std::uint64_t first = std::min(k, n - w);
    std::memcpy(ring.data.get() + w, src, first * sizeof(float));
    if (k > first)
        std::memcpy(ring.data.get(), src + first, (k - first) * sizeof(float));
    ring.writeIndex.store((w + k) % n, std::memory_order_release);
    if (k < want)
        ring.dropped.fetch_add(want - k, std::memory_order_relaxed);
}

} // namespace

void Recorder::captureBlock(const float* const* inputs, int numInputs, std::int64_t blockStart, int numFrames) {
    RealtimeScope realtime;
    // Announce the capture before looking at `active`: stopAndFinalize clears
    // `active` and then waits for this count to drop to zero, so either this
    // capture sees the recording ended or the takes outlive it.
    capturesInFlight.fetch_add(1, std::memory_order_seq_cst);
    if (!active.load(std::memory_order_seq_cst)) {
        capturesInFlight.fetch_sub(1, std::memory_order_release);
        return;
    }

    const std::int64_t from = std::max(punchIn.load(std::memory_order_relaxed), blockStart);
    const std::int64_t to = std::min(punchOut.load(std::memory_order_relaxed),
                                     blockStart + static_cast<std::int64_t>(std::max(numFrames, 0)));
    if (from < to && inputs != nullptr) {
        const std::int64_t len = to - from;
        const std::int64_t offset = from - blockStart;
        for (const std::unique_ptr<Take>& take : takes) {
            const int c = take->inputChannel;
            if (c < 0 || c >= numInputs || inputs[c] == nullptr)
                continue;
            for (int i = 0; i < take->channels; ++i) {
                const int s = c + i;
                const float* src = (s < numInputs && inputs[s] != nullptr) ? inputs[s] : inputs[c];
                pushToRing(*take->rings[i], src + offset, len);
            }
        }
    }
    capturesInFlight.fetch_sub(1, std::memory_order_release);
}

} // namespace quenlar::engine
