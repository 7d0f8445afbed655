// The session-state document, built afresh on every call: the records through
// their codec (engine/model/SessionJson.h) and what only the running session
// knows (latencies, loading and missing processors, arming, the revision).

#include "engine/engine_core/EngineCore.h"

#include "engine/dsp/IDsp.h"
#include "engine/model/SessionJson.h"
#include "engine/plugin_host/HostedPluginDsp.h"

namespace quenlar::engine {
int EngineCore::liveLatencyLocked(const std::string& key) const {
    const auto it = liveInstances.find(key);
    if (it == liveInstances.end() || !it->second)
        return 0;
    return it->second->latencySamples();
}

bool EngineCore::trackInsertMissingLocked(const InsertRecord& insert) const {
    if (insert.missing)
        return true;
    // A sandboxed plugin given up, or whose host ended, can no longer process;
    // built-in processors are never tested.
    const auto it = liveInstances.find(insert.id);
    const auto* hosted = it == liveInstances.end() ? nullptr : dynamic_cast<const HostedPluginDsp*>(it->second.get());
    return hosted != nullptr && !hosted->alive();
}

std::int64_t EngineCore::pathLatencyLocked(const TrackRecord& track) const {
    std::int64_t sum = 0;
    for (const InsertRecord& insert : track.inserts)
        if (!insert.bypassed)
            sum += liveLatencyLocked(insert.id);
    sum += liveLatencyLocked(track.id + ":instrument"); // instruments have no bypass
    // Follow the main output through buses; at most one more bus visit than
    // there are buses, so a routing cycle in stored data ends. The master chain
    // and sends never count.
    std::string target = track.output;
    std::size_t hops = 0;
    while (!target.empty() && hops <= session.buses.size()) {
        const BusRecord* bus = nullptr;
        for (const BusRecord& candidate : session.buses)
            if (candidate.id == target) {
                bus = &candidate;
                break;
            }
        if (bus == nullptr)
            break; // a hardware pair, or an id that names no bus
        for (const InsertRecord& insert : bus->inserts)
            if (!insert.bypassed)
                sum += liveLatencyLocked(insert.id);
        target = bus->output;
        ++hops;
    }
    return sum;
}

json EngineCore::sessionStateLocked() const {
    const auto chainState = [this](const std::vector<InsertRecord>& chain, InsertChain kind) {
        json out = json::array();
        for (const InsertRecord& insert : chain) {
            InsertLiveState live;
            live.loading = pluginLoads.pending.count(insert.id) != 0;
            // Only a track insert counts as missing when its hosted plugin can no longer process.
            live.missing = kind == InsertChain::track ? trackInsertMissingLocked(insert) : insert.missing;
            live.latencySamples = kind == InsertChain::bus ? 0 : liveLatencyLocked(insert.id);
            out.push_back(insertStateJson(insert, live, kind));
        }
        return out;
    };

    json tracksJson = json::array();
    for (const TrackRecord& track : session.tracks) {
        json clipsJson = json::array();
        for (const ClipRecord& clip : track.clips)
            clipsJson.push_back(clipStateJson(clip));
        std::string activeLaneId;
        json lanesJson = takeLanesStateJson(track, activeLaneId);

        const std::string instrumentKey = track.id + ":instrument";
        json t = trackCommonJson(track);
        t["instrumentLoading"] = pluginLoads.pending.count(instrumentKey) != 0;
        t["instrumentMissing"] = pluginLoads.failedInstruments.count(instrumentKey) != 0;
        t["inserts"] = chainState(track.inserts, InsertChain::track);
        t["armed"] = track.armed;
        t["inputChannel"] = track.inputChannel;
        t["clips"] = std::move(clipsJson);
        t["takeLanes"] = std::move(lanesJson);
        t["activeTakeLaneId"] = activeLaneId;
        t["pathLatencySamples"] = pathLatencyLocked(track);
        tracksJson.push_back(std::move(t));
    }

    json busesJson = json::array();
    for (const BusRecord& bus : session.buses) {
        json b = busCommonJson(bus);
        b["inserts"] = chainState(bus.inserts, InsertChain::bus);
        busesJson.push_back(std::move(b));
    }

    json metadata = json::object();
    metadata["schemaVersion"] = 24;
    writeProjectFields(session, metadata);
    metadata["dirty"] = dirty;

    json state = json::object();
    state["tracks"] = std::move(tracksJson);
    state["buses"] = std::move(busesJson);
    state["automationLanes"] = automationLanesJson(session);
    state["masterGain"] = static_cast<double>(session.masterGain);
    state["markers"] = markersJson(session);
    state["masterInserts"] = chainState(session.masterInserts, InsertChain::master);
    state["outputPaths"] = outputPathsJson(session);
    state["inputPaths"] = inputPathsJson(session);
    state["revision"] = revision.load(std::memory_order_relaxed);
    state["metadata"] = std::move(metadata);
    return state;
}

} // namespace quenlar::engine
