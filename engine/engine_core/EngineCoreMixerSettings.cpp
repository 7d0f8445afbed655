// EngineCore: the strip meters of "audio.meters" (meter thread). The mixer
// settings commands live in engine/transport.

#include "engine/engine_core/EngineCore.h"

#include "engine/render/MixScratch.h"

namespace quenlar::engine {

json EngineCore::mixerMeters() {
    std::lock_guard lock(coreMutex);
    json meters = json::object();
    const LiveGraphState& liveGraph = live.graphState();
    if (!liveGraph.mixScratch || meterIds.empty())
        return meters;
    const auto& published = liveGraph.mixScratch->publishedMeters;
    auto value = [&](std::size_t i) {
        return i < published.size() ? static_cast<double>(published[i].load(std::memory_order_relaxed)) : 0.0;
    };
    for (std::size_t i = 0; i < meterIds.size(); ++i)
        meters[meterIds[i]] = json::array({value(2 * i), value(2 * i + 1)});
    return meters;
}

} // namespace quenlar::engine
