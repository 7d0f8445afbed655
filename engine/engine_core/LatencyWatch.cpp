/*
 * Stores each processor of a graph with the latency it reports now, then compares each one's
 * current report against that stored value.
 */
#include "engine/engine_core/LatencyWatch.h"

#include "engine/dsp/IDsp.h"
#include "engine/render/GraphSnapshot.h"

namespace quenlar::engine {

void LatencyWatch::remember(const GraphSnapshot& graph) {
    // Cleared first, so a processor left out of the new graph no longer counts toward changed().
    seen_.clear();
    const auto add = [this](const std::shared_ptr<IDsp>& dsp) {
        // Null slots are skipped, so changed() can dereference every stored pointer.
        if (dsp)
            seen_.emplace_back(dsp, dsp->latencySamples());
    };
    for (const RenderTrack& track : graph.tracks) {
        add(track.instrument);
        for (const std::shared_ptr<IDsp>& dsp : track.inserts)
            add(dsp);
    }
    for (const RenderBus& bus : graph.buses)
        for (const std::shared_ptr<IDsp>& dsp : bus.inserts)
            add(dsp);
    for (const std::shared_ptr<IDsp>& dsp : graph.masterChain)
        add(dsp);
}

bool LatencyWatch::changed() const {
    // Stops at the first difference; with nothing remembered this returns false.
    for (const auto& [dsp, latency] : seen_)
        if (dsp->latencySamples() != latency)
            return true;
    return false;
}

} // namespace quenlar::engine
