/*
 * Holds one analysis graph and the scratch buffers that mixBlock writes the strips into, sized
 * once in the constructor so render itself allocates nothing.
 */
#include "engine/analysis/Renderer.h"

#include "engine/render/GraphSnapshot.h"
#include "engine/render/Mixer.h"

#include <algorithm>

namespace quenlar::engine {

Renderer::Renderer(std::shared_ptr<const GraphSnapshot> graph)
    : graph_(std::move(graph)), left_(kBlock), right_(kBlock) {
    // Even an empty graph gets one pair, so slots_ is never empty. Each pair owns 2 × kBlock
    // floats; for example, three tracks and one bus give 8 channels of 4096.
    const std::size_t pairs = std::max<std::size_t>(1, graph_->tracks.size() + graph_->buses.size());
    strips_.assign(pairs * 2 * kBlock, 0.0f);
    stripChannels_.resize(pairs * 2);
    for (std::size_t i = 0; i < stripChannels_.size(); ++i)
        stripChannels_[i] = strips_.data() + i * kBlock;
    slots_.resize(pairs);
    for (std::size_t p = 0; p < pairs; ++p)
        slots_[p] = &stripChannels_[2 * p];
}

void Renderer::render(std::int64_t position, int n) {
    std::fill(left_.begin(), left_.end(), 0.0f);
    std::fill(right_.begin(), right_.end(), 0.0f);
    float* outs[2] = {left_.data(), right_.data()};
    // Only the graph, position, strip slots, the two outputs and the frame count are supplied;
    // every other argument is null, zero or false.
    mixBlock(*graph_, position, slots_.data(), outs, 2, n, nullptr, nullptr, 0, false, nullptr, nullptr, nullptr,
             nullptr, 0);
}

} // namespace quenlar::engine
