/*
 * Finds how many samples an offline job must run before its start. It takes the largest latency
 * among the master chain, each track's read-ahead, and each bus's forward walk of insert chains.
 * The master chain is added unless the walk ends on a hardware pair. The result is rounded up to a
 * whole kPrerollGranule and then to whole blocks.
 */
#include "engine/offline/LatencyPreroll.h"

#include "engine/dsp/IDsp.h"
#include "engine/render/GraphSnapshot.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace quenlar::engine {

namespace {

// Sums the latencies of the inserts that are not bypassed; a negative reported latency counts as
// 0.
std::int64_t chainLatency(const std::vector<std::shared_ptr<IDsp>>& chain) noexcept {
    std::int64_t sum = 0;
    for (const std::shared_ptr<IDsp>& dsp : chain)
        if (!dsp->bypassed.load())
            sum += std::max(0, dsp->latencySamples());
    return sum;
}

} // namespace

std::int64_t latencyPrerollSamples(const GraphSnapshot& graph) noexcept {
    const std::int64_t master = chainLatency(graph.masterChain);
    std::int64_t longest = master;
    for (const RenderTrack& track : graph.tracks)
        longest = std::max(longest, track.readAheadSamples);
    // Buses in processing order: a bus feeds only buses after it (one on a
    // cycle feeds nothing earlier), so each path is followed forward once.
    const std::size_t buses = graph.buses.size();
    for (std::size_t b = 0; b < buses; ++b) {
        std::int64_t latency = 0;
        bool hardware = false;
        // The walk is capped at one step per bus, so it cannot loop.
        for (std::size_t at = b, steps = 0; steps < buses; ++steps) {
            const RenderBus& bus = graph.buses[at];
            latency += chainLatency(bus.inserts);
            // Only the last bus reached decides: a walk ending on a hardware output skips the
            // master chain's latency.
            hardware = bus.hwPair >= 0;
            if (bus.outBus < 0 || static_cast<std::size_t>(bus.outBus) <= at ||
                static_cast<std::size_t>(bus.outBus) >= buses)
                break;
            at = static_cast<std::size_t>(bus.outBus);
        }
        longest = std::max(longest, latency + (hardware ? 0 : master));
    }
    return longest;
}

std::int64_t latencyPrerollBlocks(const GraphSnapshot& graph, int blockSamples) noexcept {
    return latencyPrerollBlocks(latencyPrerollSamples(graph), blockSamples);
}

std::int64_t latencyPrerollBlocks(std::int64_t latency, int blockSamples) noexcept {
    // Clamped to 1 so a zero or negative block size cannot divide by zero.
    const std::int64_t block = std::max(1, blockSamples);
    // For example, latency 100 gives 8192 samples, 16 blocks of 512 or 2 of 4096. Latency 8193
    // gives 16384 samples, 32 or 4 blocks. Latency 0 gives 0.
    const std::int64_t samples = (std::max<std::int64_t>(0, latency) + kPrerollGranule - 1) / kPrerollGranule *
                                 kPrerollGranule;
    return (samples + block - 1) / block;
}

} // namespace quenlar::engine
