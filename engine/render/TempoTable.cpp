// Lock-free on both sides; the audio thread's refresh() allocates nothing.
#include "engine/render/TempoTable.h"

namespace quenlar::engine {

// The slots are set before the table is shared, so relaxed stores are enough.
TempoTable::TempoTable() {
    for (int k = 0; k < TempoGrid::kMaxSegments; ++k) {
        start[k].store(0, std::memory_order_relaxed);
        samplesPerBeat[k].store(0.0, std::memory_order_relaxed);
        beatsAtStart[k].store(0.0, std::memory_order_relaxed);
    }
}

void TempoTable::publish(const TempoGrid& grid) noexcept {
    // Making the sequence odd, then the release fence, orders this mark before every slot store,
    // so a reader that sees a new slot value also sees the sequence changed.
    const std::uint32_t s = sequence.load(std::memory_order_relaxed);
    sequence.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    // The count is clamped to 1..kMaxSegments, so 0 becomes 1 and 100 becomes 64. Only the first n
    // slots are rewritten; the slots past count are never read.
    const int n = grid.count < 1 ? 1 : (grid.count > TempoGrid::kMaxSegments ? TempoGrid::kMaxSegments : grid.count);
    for (int k = 0; k < n; ++k) {
        start[k].store(grid.start[k], std::memory_order_relaxed);
        samplesPerBeat[k].store(grid.samplesPerBeat[k], std::memory_order_relaxed);
        beatsAtStart[k].store(grid.beatsAtStart[k], std::memory_order_relaxed);
    }
    count.store(n, std::memory_order_relaxed);
    numerator.store(grid.numerator, std::memory_order_relaxed);
    sampleRate.store(grid.sampleRate, std::memory_order_relaxed);
    // Even again (s + 2); the release store publishes every slot store above.
    sequence.store(s + 2, std::memory_order_release);
}

bool TempoTable::tryRead(TempoGrid& out, std::uint32_t& version) const noexcept {
    const std::uint32_t before = sequence.load(std::memory_order_acquire);
    // An odd value means a publish is under way.
    if (before & 1u)
        return false;
    const int n = count.load(std::memory_order_relaxed);
    out.count = n < 1 ? 1 : (n > TempoGrid::kMaxSegments ? TempoGrid::kMaxSegments : n);
    for (int k = 0; k < out.count; ++k) {
        out.start[k] = start[k].load(std::memory_order_relaxed);
        out.samplesPerBeat[k] = samplesPerBeat[k].load(std::memory_order_relaxed);
        out.beatsAtStart[k] = beatsAtStart[k].load(std::memory_order_relaxed);
    }
    out.numerator = numerator.load(std::memory_order_relaxed);
    out.sampleRate = sampleRate.load(std::memory_order_relaxed);
    // The acquire fence orders the slot loads before the second sequence load. An unchanged value
    // means no publish overlapped the copy.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence.load(std::memory_order_relaxed) != before)
        return false;
    version = before;
    return true;
}

bool TempoTable::refresh(TempoGrid& copy, std::uint32_t& seenVersion) const noexcept {
    // An unchanged version means nothing new. Any other value, odd included, goes to tryRead,
    // which rejects a write in progress.
    if (sequence.load(std::memory_order_acquire) == seenVersion)
        return false;
    TempoGrid fresh;
    std::uint32_t version = 0;
    if (!tryRead(fresh, version))
        return false; // a write is in progress: keep the last consistent copy
    copy = fresh;
    // Records the even version the copy came from, so later refreshes skip until the next publish.
    seenVersion = version;
    return true;
}

TempoGrid TempoTable::read() const noexcept {
    TempoGrid out;
    std::uint32_t version = 0;
    // Busy-waits without sleeping. Each failed attempt means a publish was in progress or landed
    // during the copy.
    while (!tryRead(out, version)) {
    }
    return out;
}

} // namespace quenlar::engine
