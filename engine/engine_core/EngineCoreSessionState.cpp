// The session-state document and the clip and tempo-map objects inside it.
// Built afresh on every call from the records and the processor bookkeeping.
// JSON numbers: single-precision fields are widened to double before writing,
// so the text reads back as the same float (0.9f prints 0.8999999761581421).

#include "engine/engine_core/EngineCore.h"

#include "engine/dsp/IDsp.h"

namespace quenlar::engine {
namespace {

json widened(float value) {
    return static_cast<double>(value);
}

// The keys every chain reports; track and master inserts add more.
json insertCommonJson(const InsertRecord& insert, bool loading) {
    json o = json::object();
    o["id"] = insert.id;
    o["type"] = insert.type;
    o["bypassed"] = insert.bypassed;
    o["params"] = insert.params;
    o["loading"] = loading;
    return o;
}

} // namespace

int EngineCore::liveLatencyLocked(const std::string& key) const {
    const auto it = liveInstances.find(key);
    if (it == liveInstances.end() || !it->second)
        return 0;
    return it->second->latencySamples();
}

bool EngineCore::trackInsertMissingLocked(const InsertRecord& insert) const {
    // Hosted plugin instances that can no longer process join this test once
    // plugin hosting lands; built-in processors are never tested.
    return insert.missing;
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

json EngineCore::clipStateJsonLocked(const ClipRecord& clip) const {
    // The clip as its document writes it, plus whether its audio is missing.
    json o = clipProjectJson(clip);
    o["missingAsset"] = clip.missingAsset;
    return o;
}

json EngineCore::tempoMapJsonLocked() const {
    json out = json::array();
    for (const TempoPoint& point : session.tempoMap) {
        json p = json::object();
        p["sample"] = point.sample;
        p["bpm"] = point.bpm;
        out.push_back(std::move(p));
    }
    return out;
}

// Automation lanes as the state and the project document write them.
json EngineCore::automationLanesJsonLocked() const {
    json lanesJson = json::array();
    for (const LaneRecord& lane : session.automationLanes) {
        json points = json::array();
        for (const AutomationPoint& point : lane.points) {
            json p = json::object();
            p["time"] = point.time;
            p["value"] = widened(point.value);
            points.push_back(std::move(p));
        }
        json l = json::object();
        l["id"] = lane.id;
        l["ownerId"] = lane.ownerId;
        l["param"] = lane.param;
        l["enabled"] = lane.enabled;
        l["points"] = std::move(points);
        lanesJson.push_back(std::move(l));
    }
    return lanesJson;
}

// Markers as the state and the project document write them.
json EngineCore::markersJsonLocked() const {
    json markersJson = json::array();
    for (const MarkerRecord& marker : session.markers) {
        json m = json::object();
        m["id"] = marker.id;
        m["name"] = marker.name;
        m["positionSamples"] = marker.positionSamples;
        m["viewZoom"] = marker.viewZoom;
        m["color"] = marker.color;
        markersJson.push_back(std::move(m));
    }
    return markersJson;
}

// Named output paths as the state and the project document write them.
json EngineCore::outputPathsJsonLocked() const {
    json outputPathsJson = json::array();
    for (const OutputPathRecord& path : session.outputPaths) {
        json p = json::object();
        p["base"] = path.base;
        p["name"] = path.name;
        outputPathsJson.push_back(std::move(p));
    }
    return outputPathsJson;
}

// Named input paths as the state and the project document write them.
json EngineCore::inputPathsJsonLocked() const {
    json inputPathsJson = json::array();
    for (const InputPathRecord& path : session.inputPaths) {
        json p = json::object();
        p["channel"] = path.channel;
        p["name"] = path.name;
        inputPathsJson.push_back(std::move(p));
    }
    return inputPathsJson;
}

json EngineCore::sessionStateLocked() const {
    json tracksJson = json::array();
    for (const TrackRecord& track : session.tracks) {
        json clipsJson = json::array();
        for (const ClipRecord& clip : track.clips)
            clipsJson.push_back(clipStateJsonLocked(clip));

        // A track without take lanes shows its one implicit lane, active and empty.
        json lanesJson = json::array();
        std::string activeLaneId;
        if (track.takeLanes.empty()) {
            activeLaneId = track.id + ":lane:1";
            json lane = json::object();
            lane["id"] = activeLaneId;
            lane["name"] = "Take 1";
            lane["active"] = true;
            lane["clips"] = json::array();
            lanesJson.push_back(std::move(lane));
        } else {
            activeLaneId = track.activeTakeLaneId;
            for (const TrackRecord::TakeLaneRecord& takeLane : track.takeLanes) {
                json laneClips = json::array();
                for (const ClipRecord& clip : takeLane.clips)
                    laneClips.push_back(clipStateJsonLocked(clip));
                json lane = json::object();
                lane["id"] = takeLane.id;
                lane["name"] = takeLane.name;
                lane["active"] = takeLane.id == track.activeTakeLaneId;
                lane["clips"] = std::move(laneClips);
                lanesJson.push_back(std::move(lane));
            }
        }

        json insertsJson = json::array();
        for (const InsertRecord& insert : track.inserts) {
            json o = insertCommonJson(insert, pendingPluginLoads.count(insert.id) != 0);
            o["keySource"] = insert.keySource;
            o["missing"] = trackInsertMissingLocked(insert);
            o["loadError"] = insert.loadError;
            o["latencySamples"] = liveLatencyLocked(insert.id);
            insertsJson.push_back(std::move(o));
        }

        const std::string instrumentKey = track.id + ":instrument";
        json t = json::object();
        t["id"] = track.id;
        t["name"] = track.name;
        t["gain"] = widened(track.gain);
        t["pan"] = widened(track.pan);
        t["panL"] = widened(track.panL);
        t["panR"] = widened(track.panR);
        t["mute"] = track.mute;
        t["solo"] = track.solo;
        t["output"] = track.output;
        t["instrument"] = track.instrument;
        t["instrumentLoading"] = pendingPluginLoads.count(instrumentKey) != 0;
        t["instrumentMissing"] = failedInstrumentLoads.count(instrumentKey) != 0;
        t["frozen"] = track.frozen;
        t["midiOut"] = track.midiOut;
        t["group"] = track.group;
        t["channels"] = track.channels;
        t["sends"] = sendsProjectJson(track.sends);
        t["inserts"] = std::move(insertsJson);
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
        json insertsJson = json::array();
        for (const InsertRecord& insert : bus.inserts) {
            json o = insertCommonJson(insert, pendingPluginLoads.count(insert.id) != 0);
            o["missing"] = insert.missing;
            insertsJson.push_back(std::move(o));
        }
        json b = json::object();
        b["id"] = bus.id;
        b["name"] = bus.name;
        b["gain"] = widened(bus.gain);
        b["pan"] = widened(bus.pan);
        b["panL"] = widened(bus.panL);
        b["panR"] = widened(bus.panR);
        b["mute"] = bus.mute;
        b["output"] = bus.output;
        b["channels"] = bus.channels;
        b["sends"] = sendsProjectJson(bus.sends);
        b["inserts"] = std::move(insertsJson);
        busesJson.push_back(std::move(b));
    }

    json lanesJson = automationLanesJsonLocked();
    json markersJson = markersJsonLocked();

    json masterJson = json::array();
    for (const InsertRecord& insert : session.masterInserts) {
        json o = insertCommonJson(insert, pendingPluginLoads.count(insert.id) != 0);
        o["keySource"] = insert.keySource;
        o["missing"] = insert.missing;
        o["latencySamples"] = liveLatencyLocked(insert.id);
        masterJson.push_back(std::move(o));
    }

    json outputPathsJson = outputPathsJsonLocked();
    json inputPathsJson = inputPathsJsonLocked();

    json metadata = json::object();
    metadata["schemaVersion"] = 24;
    metadata["projectId"] = session.projectId;
    metadata["name"] = session.name;
    metadata["bpm"] = session.bpm;
    metadata["sigNumerator"] = session.sigNumerator;
    metadata["sigDenominator"] = session.sigDenominator;
    metadata["frameRate"] = session.frameRate;
    metadata["videoPath"] = session.videoPath;
    metadata["videoStartSample"] = session.videoStartSample;
    metadata["startTimecodeFrame"] = session.startTimecodeFrame;
    metadata["tempoMap"] = tempoMapJsonLocked();
    metadata["sampleRate"] = session.sampleRate;
    metadata["genre"] = session.genre;
    metadata["mood"] = session.mood;
    metadata["tags"] = session.tags;
    metadata["notes"] = session.notes;
    metadata["dirty"] = dirty;

    json state = json::object();
    state["tracks"] = std::move(tracksJson);
    state["buses"] = std::move(busesJson);
    state["automationLanes"] = std::move(lanesJson);
    state["masterGain"] = widened(session.masterGain);
    state["markers"] = std::move(markersJson);
    state["masterInserts"] = std::move(masterJson);
    state["outputPaths"] = std::move(outputPathsJson);
    state["inputPaths"] = std::move(inputPathsJson);
    state["revision"] = revision.load(std::memory_order_relaxed);
    state["metadata"] = std::move(metadata);
    return state;
}

} // namespace quenlar::engine
