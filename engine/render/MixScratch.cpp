/*
 * Sizes one zeroed float vector for every slot's two channels plus a page of slack, then carves it
 * into left and right pointer pairs and a table of pointers to those pairs.
 */
#include "engine/render/MixScratch.h"

#include <algorithm>
#include <cstdint>

namespace quenlar::engine {

MixScratch::MixScratch(std::size_t slots)
    : slotCount(std::max<std::size_t>(slots, 1)),
      storage(slotCount * 2 * kSlotSamples + kAlignSamples, 0.0f),
      pairs(slotCount),
      slotTable(slotCount),
      workingMeters(2 * slotCount + 2),
      publishedMeters(2 * slotCount + 2) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    const std::size_t lineBytes = kAlignSamples * sizeof(float);
    // Rounds up to the next 4096-byte boundary; the kAlignSamples floats of slack leave room for
    // it.
    float* const base = storage.data() + ((lineBytes - address % lineBytes) % lineBytes) / sizeof(float);
    for (std::size_t s = 0; s < slotCount; ++s) {
        float* left = base + 2 * kSlotSamples * s;
        pairs[s] = {left, left + kSlotSamples};
        slotTable[s] = pairs[s].data();
    }
}

} // namespace quenlar::engine
