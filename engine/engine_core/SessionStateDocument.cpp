#include "engine/engine_core/SessionStateDocument.h"

#include "engine/engine_core/ChangeCount.h"
#include "engine/engine_core/LiveProcessors.h"
#include "engine/model/Session.h"
#include "engine/model/SessionJson.h"
#include "engine/plugin_host/PluginHostMessages.h"

namespace quenlar::engine {

using json = nlohmann::json;

json SessionStateDocument::buildLocked() const {
    const auto chainState = [this](const std::vector<InsertRecord>& chain, InsertChain kind) {
        json out = json::array();
        for (const InsertRecord& insert : chain) {
            InsertLiveState state;
            state.loading = live.loading(insert.id);
            // Only a track insert counts as missing when its hosted plugin can no longer process.
            state.missing = kind == InsertChain::track ? live.insertMissing(insert) : insert.missing;
            state.latencySamples = kind == InsertChain::bus ? 0 : live.latency(insert.id);
            json shown = insertStateJson(insert, state, kind);
            if (state.missing && !insert.missing)
                shown["loadError"] = plugin_host_msg::kHostEnded; // its host ended
            out.push_back(std::move(shown));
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
        t["instrumentLoading"] = live.loading(instrumentKey);
        t["instrumentMissing"] = live.instrumentFailed(instrumentKey) || live.hostedEnded(instrumentKey);
        t["instrumentLoadError"] = live.instrumentLoadError(instrumentKey);
        t["inserts"] = chainState(track.inserts, InsertChain::track);
        t["armed"] = track.armed;
        t["inputChannel"] = track.inputChannel;
        t["clips"] = std::move(clipsJson);
        t["takeLanes"] = std::move(lanesJson);
        t["activeTakeLaneId"] = activeLaneId;
        t["pathLatencySamples"] = live.pathLatency(track);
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
    metadata["dirty"] = changes.dirty;

    json state = json::object();
    state["tracks"] = std::move(tracksJson);
    state["buses"] = std::move(busesJson);
    state["automationLanes"] = automationLanesJson(session);
    state["masterGain"] = static_cast<double>(session.masterGain);
    state["markers"] = markersJson(session);
    state["masterInserts"] = chainState(session.masterInserts, InsertChain::master);
    state["outputPaths"] = outputPathsJson(session);
    state["inputPaths"] = inputPathsJson(session);
    state["revision"] = changes.current();
    state["metadata"] = std::move(metadata);
    return state;
}

} // namespace quenlar::engine
