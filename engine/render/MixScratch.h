#pragma once
// The mixer's work memory. Allocated on the control thread; the block path only
// reads and writes its buffers and meters, never resizes it.

#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

namespace quenlar::engine {

// Stereo work slots of 8192 samples per channel, one per strip (tracks, then
// buses), with the strip meters. Shared by all live snapshots; a larger one
// replaces it when the graph grows, zeroed.
class MixScratch {
public:
    static constexpr std::size_t kSlotSamples = 8192;

    // Control thread: allocates and zeroes max(slots, 1) slots.
    explicit MixScratch(std::size_t slots);

    MixScratch(const MixScratch&) = delete;
    MixScratch& operator=(const MixScratch&) = delete;

    std::size_t slotCount;
    // Per slot: 8192 left samples, then 8192 right samples, from the first
    // page boundary in it: the mix workers split a block at multiples of 16
    // samples (never one cache line for two threads), or of 1024 (whole pages).
    static constexpr std::size_t kAlignSamples = 1024;
    std::vector<float> storage;
    std::vector<std::array<float*, 2>> pairs; // slot s: {left, right}
    std::vector<float* const*> slotTable; // entry s points at pairs[s]; what the mixer gets as its slots
    // Peaks (left, right) per strip: 2 x slotCount + 2 values.
    // Working meters: written by the mixer during a device block (audio thread and workers).
    std::vector<std::atomic<float>> workingMeters;
    // Published meters: copied from the working ones by the audio thread at the end
    // of a device block, read by the meter thread. Relaxed: each value stands alone.
    std::vector<std::atomic<float>> publishedMeters;
};

} // namespace quenlar::engine
