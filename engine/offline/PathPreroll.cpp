#include "engine/offline/PathPreroll.h"

#include "engine/dsp/IDsp.h"
#include "engine/render/GraphSnapshot.h"

#include <algorithm>
#include <memory>

namespace quenlar::engine {

namespace {

std::int64_t chainLatency(const std::vector<std::shared_ptr<IDsp>>& chain) noexcept {
    std::int64_t sum = 0;
    for (const std::shared_ptr<IDsp>& dsp : chain)
        if (!dsp->bypassed.load())
            sum += std::max(0, dsp->latencySamples());
    return sum;
}

std::int64_t instrumentLatency(const RenderTrack& track) noexcept {
    return track.instrument ? std::max(0, track.instrument->latencySamples()) : 0;
}

// How long insert k's key waits in its delay line (0 without one).
std::int64_t heldBack(const GraphSnapshot& graph, const std::vector<std::int32_t>& delays, std::size_t k) noexcept {
    if (k >= delays.size() || delays[k] < 0 || static_cast<std::size_t>(delays[k]) >= graph.keyDelays.size())
        return 0;
    return std::max<std::int64_t>(0, graph.keyDelays[static_cast<std::size_t>(delays[k])].samples);
}

// Path latencies of a graph's strips, before rounding.
struct PathLatency {
    const GraphSnapshot& g;
    std::int64_t master = 0;
    std::vector<std::int64_t> buses;
    std::vector<std::int64_t> tracks;

    explicit PathLatency(const GraphSnapshot& graph) : g(graph) {
        master = chainLatency(g.masterChain);
        measureBuses();
        measureTracks();
    }

    // Bus `b`'s path latency (0 for an index that names no bus).
    std::int64_t bus(std::int32_t b) const noexcept {
        return b >= 0 && static_cast<std::size_t>(b) < buses.size() ? buses[static_cast<std::size_t>(b)] : 0;
    }

    // Where a strip's own output goes: a bus from `firstBus` on, a hardware
    // pair, or the master chain (also for a bus on a cycle, which feeds
    // nothing before it).
    std::int64_t output(std::int32_t outBus, std::int32_t hwPair, std::size_t firstBus) const noexcept {
        if (outBus >= 0 && static_cast<std::size_t>(outBus) >= firstBus)
            return bus(outBus);
        return outBus < 0 && hwPair >= 0 ? 0 : master;
    }

    std::int64_t sends(const std::vector<RenderSend>& list, std::size_t firstBus) const noexcept {
        std::int64_t longest = 0;
        for (const RenderSend& send : list)
            if (send.bus >= 0 && static_cast<std::size_t>(send.bus) >= firstBus)
                longest = std::max(longest, bus(send.bus));
        return longest;
    }

    // Buses in processing order feed only buses after them: last bus first.
    void measureBuses() {
        buses.assign(g.buses.size(), 0);
        for (std::size_t b = g.buses.size(); b-- > 0;) {
            const RenderBus& strip = g.buses[b];
            buses[b] = chainLatency(strip.inserts) +
                       std::max(output(strip.outBus, strip.hwPair, b + 1), sends(strip.sends, b + 1));
        }
    }

    // A track feeds buses and the master, and (its signal before its chain,
    // after its instrument) the strips whose inserts take it as key input;
    // key inputs between tracks may form chains, so those are followed until
    // nothing grows (at most once per track; a cycle stops there).
    void measureTracks() {
        const std::size_t count = g.tracks.size();
        tracks.assign(count, 0);
        for (std::size_t t = 0; t < count; ++t) {
            const RenderTrack& track = g.tracks[t];
            const std::int64_t own = chainLatency(track.inserts) + instrumentLatency(track);
            const std::int64_t after = std::max(output(track.outBus, track.hwPair, 0), sends(track.sends, 0));
            tracks[t] = std::max(track.readAheadSamples, own + after);
        }
        // A key held back in a delay line (GraphSnapshot::keyDelays) needs its
        // source to run that much earlier still.
        const auto keyedBy = [&](const std::vector<std::int32_t>& sources, const std::vector<std::int32_t>& delays,
                                 std::int64_t keyed) {
            bool grew = false;
            for (std::size_t k = 0; k < sources.size(); ++k) {
                const std::int32_t s = sources[k];
                if (s < 0 || static_cast<std::size_t>(s) >= count)
                    continue;
                const std::int64_t need =
                    instrumentLatency(g.tracks[static_cast<std::size_t>(s)]) + keyed + heldBack(g, delays, k);
                if (need > tracks[static_cast<std::size_t>(s)]) {
                    tracks[static_cast<std::size_t>(s)] = need;
                    grew = true;
                }
            }
            return grew;
        };
        for (std::size_t b = 0; b < g.buses.size(); ++b)
            keyedBy(g.buses[b].insertKeySources, g.buses[b].insertKeyDelays, buses[b]);
        for (std::size_t round = 0; round <= count; ++round) {
            bool grew = false;
            for (std::size_t t = 0; t < count; ++t)
                grew = keyedBy(g.tracks[t].insertKeySources, g.tracks[t].insertKeyDelays, tracks[t]) || grew;
            if (!grew)
                break;
        }
    }
};

} // namespace

std::int64_t wholeGranules(std::int64_t samples) noexcept {
    return (std::max<std::int64_t>(0, samples) + kPrerollGranule - 1) / kPrerollGranule * kPrerollGranule;
}

PathPreroll PathPreroll::of(const GraphSnapshot& graph) {
    const PathLatency latency(graph);
    const auto preroll = [](std::int64_t carried, std::int64_t l) { return carried >= 0 ? carried : wholeGranules(l); };
    PathPreroll out;
    out.master = preroll(graph.masterPreroll, latency.master);
    for (std::size_t b = 0; b < latency.buses.size(); ++b)
        out.buses.push_back(preroll(graph.buses[b].preroll, latency.buses[b]));
    for (std::size_t t = 0; t < latency.tracks.size(); ++t)
        out.tracks.push_back(preroll(graph.tracks[t].preroll, latency.tracks[t]));
    out.coverKeys(graph);
    return out;
}

namespace {

bool hasKey(const std::vector<std::int32_t>& sources) noexcept {
    return std::any_of(sources.begin(), sources.end(), [](std::int32_t s) { return s >= 0; });
}


} // namespace

void PathPreroll::coverKeys(const GraphSnapshot& graph) {
    const std::size_t count = std::min(tracks.size(), graph.tracks.size());
    // A strip keyed by another hears that strip's past through its
    // processors' memory (a compressor's envelope), as its own.
    for (std::size_t t = 0; t < count; ++t)
        if (graph.tracks[t].preroll < 0 && hasKey(graph.tracks[t].insertKeySources))
            tracks[t] = std::max(tracks[t], kPrerollGranule);
    for (std::size_t b = 0; b < buses.size() && b < graph.buses.size(); ++b)
        if (graph.buses[b].preroll < 0 && hasKey(graph.buses[b].insertKeySources))
            buses[b] = std::max(buses[b], kPrerollGranule);
    // A key source runs for as long as the strips it keys do (its read-ahead
    // for them is part of its path latency already), and a key it holds back
    // in a delay line that much longer again: the line is full of the
    // source's past when the keyed strip starts, as in a job from earlier.
    // Chains of keys are followed until nothing grows.
    const auto feed = [&](const std::vector<std::int32_t>& sources, const std::vector<std::int32_t>& delays,
                          std::int64_t keyed) {
        bool grew = false;
        for (std::size_t k = 0; k < sources.size(); ++k) {
            const std::int32_t s = sources[k];
            if (s < 0 || static_cast<std::size_t>(s) >= count || graph.tracks[static_cast<std::size_t>(s)].preroll >= 0)
                continue;
            const std::int64_t need = keyed + wholeGranules(heldBack(graph, delays, k));
            if (tracks[static_cast<std::size_t>(s)] < need) {
                tracks[static_cast<std::size_t>(s)] = need;
                grew = true;
            }
        }
        return grew;
    };
    for (std::size_t b = 0; b < buses.size() && b < graph.buses.size(); ++b)
        feed(graph.buses[b].insertKeySources, graph.buses[b].insertKeyDelays, buses[b]);
    for (std::size_t round = 0; round <= count; ++round) {
        bool grew = false;
        for (std::size_t t = 0; t < count; ++t)
            grew = feed(graph.tracks[t].insertKeySources, graph.tracks[t].insertKeyDelays, tracks[t]) || grew;
        if (!grew)
            break;
    }
}

void PathPreroll::stampInto(GraphSnapshot& graph, const std::vector<std::size_t>& trackIndex) const {
    graph.masterPreroll = master;
    for (std::size_t b = 0; b < graph.buses.size() && b < buses.size(); ++b)
        graph.buses[b].preroll = buses[b];
    for (std::size_t t = 0; t < graph.tracks.size() && t < trackIndex.size(); ++t)
        if (trackIndex[t] < tracks.size())
            graph.tracks[t].preroll = tracks[trackIndex[t]];
}

std::int64_t PathPreroll::longest() const noexcept {
    std::int64_t most = master;
    for (const std::vector<std::int64_t>* list : {&tracks, &buses})
        for (std::int64_t p : *list)
            most = std::max(most, p);
    return most;
}

} // namespace quenlar::engine
