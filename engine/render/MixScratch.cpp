#include "engine/render/MixScratch.h"

#include <algorithm>

namespace quenlar::engine {

MixScratch::MixScratch(std::size_t slots)
    : slotCount(std::max<std::size_t>(slots, 1)),
      storage(slotCount * 2 * kSlotSamples, 0.0f),
      pairs(slotCount),
      slotTable(slotCount),
      workingMeters(2 * slotCount + 2),
      publishedMeters(2 * slotCount + 2) {
    for (std::size_t s = 0; s < slotCount; ++s) {
        float* left = storage.data() + 2 * kSlotSamples * s;
        pairs[s] = {left, left + kSlotSamples};
        slotTable[s] = pairs[s].data();
    }
}

} // namespace quenlar::engine
