#include "engine/offline/OfflineMixer.h"

#include "engine/render/GraphSnapshot.h"
#include "engine/render/Mixer.h"

#include <algorithm>

namespace quenlar::engine {

OfflineMixer::OfflineMixer(std::shared_ptr<const GraphSnapshot> graph, int maxBlock, MixWorkerPool* pool)
    : graph_(std::move(graph)), pool_(pool) {
    const std::size_t strips = std::max<std::size_t>(1, graph_->tracks.size() + graph_->buses.size());
    const std::size_t block = static_cast<std::size_t>(std::max(1, maxBlock));
    storage_.assign(strips * 2 * block, 0.0f);
    pairs_.resize(strips * 2);
    for (std::size_t i = 0; i < pairs_.size(); ++i)
        pairs_[i] = storage_.data() + i * block;
    slots_.resize(strips);
    for (std::size_t s = 0; s < strips; ++s)
        slots_[s] = &pairs_[2 * s];
}

void OfflineMixer::mix(std::int64_t position, int numSamples, float* left, float* right) {
    std::fill(left, left + numSamples, 0.0f);
    std::fill(right, right + numSamples, 0.0f);
    float* outs[2] = {left, right};
    mixBlock(*graph_, position, slots_.data(), outs, 2, numSamples, nullptr, nullptr, 0, false, nullptr, pool_,
             nullptr, nullptr, 0);
}

} // namespace quenlar::engine
