// The session-state document, built afresh on every call: the records through
// their codec (engine/model/SessionJson.h) and what only the running session
// knows (latencies, loading and missing processors, arming, the revision).

#include "engine/engine_core/EngineCore.h"

#include "engine/model/SessionJson.h"

namespace quenlar::engine {

// Expects coreMutex held, as sessionClear and sessionGetState take it before calling. The whole
// document is rebuilt from the session records and the live instances on each call; nothing is
// cached between calls.
json EngineCore::sessionStateLocked() const {
    json tracksJson = json::array();
    for (const TrackRecord& track : session.tracks) {
        json clipsJson = json::array();
        for (const ClipRecord& clip : track.clips)
            clipsJson.push_back(clipStateJson(clip));

        // A track without take lanes shows its one implicit lane, active and empty.
        json lanesJson = json::array();
        // For a track with take lanes this is copied from activeTakeLaneId as stored. If no lane
        // has that id, the track still reports it, but no lane is flagged active.
        std::string activeLaneId;
        if (track.takeLanes.empty()) {
            // The implicit lane exists only in this report, not in the record. Its id comes from
            // the track id: a track "X" shows a lane "X:lane:1".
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
                    laneClips.push_back(clipStateJson(clip));
                json lane = json::object();
                lane["id"] = takeLane.id;
                lane["name"] = takeLane.name;
                // Every lane whose id equals activeTakeLaneId is flagged, so only a stored id that
                // matches one lane gives exactly one active lane.
                lane["active"] = takeLane.id == track.activeTakeLaneId;
                lane["clips"] = std::move(laneClips);
                lanesJson.push_back(std::move(lane));
            }
        }

        json insertsJson = json::array();
        for (const InsertRecord& insert : track.inserts) {
            // Loading state comes from the live instances under the insert's id. Track inserts
            // alone take their missing flag from live rather than from the record, and alone
            // report a load error.
            json o = insertStateJson(insert, live.loading(insert.id));
            o["keySource"] = insert.keySource;
            o["missing"] = live.insertMissing(insert);
            o["loadError"] = insert.loadError;
            o["latencySamples"] = live.latency(insert.id);
            insertsJson.push_back(std::move(o));
        }

        // Instrument loading and failure are looked up under "<trackId>:instrument". This is the
        // key sessionAddTrack uses for a plugin instrument it makes at once.
        const std::string instrumentKey = track.id + ":instrument";
        json t = trackCommonJson(track);
        t["instrumentLoading"] = live.loading(instrumentKey);
        t["instrumentMissing"] = live.instrumentFailed(instrumentKey);
        t["inserts"] = std::move(insertsJson);
        t["armed"] = track.armed;
        t["inputChannel"] = track.inputChannel;
        t["clips"] = std::move(clipsJson);
        t["takeLanes"] = std::move(lanesJson);
        t["activeTakeLaneId"] = activeLaneId;
        // The track's path latency comes from live as one figure for the whole track; it is not
        // summed here from the inserts' latencies.
        t["pathLatencySamples"] = live.pathLatency(track);
        tracksJson.push_back(std::move(t));
    }

    json busesJson = json::array();
    for (const BusRecord& bus : session.buses) {
        json insertsJson = json::array();
        for (const InsertRecord& insert : bus.inserts) {
            // Bus inserts report only loading and the record's own missing flag, with no key
            // source, load error or latency.
            json o = insertStateJson(insert, live.loading(insert.id));
            o["missing"] = insert.missing;
            insertsJson.push_back(std::move(o));
        }
        json b = busCommonJson(bus);
        b["inserts"] = std::move(insertsJson);
        busesJson.push_back(std::move(b));
    }

    json masterJson = json::array();
    for (const InsertRecord& insert : session.masterInserts) {
        // Master inserts report key source, latency and the record's missing flag, but no load
        // error.
        json o = insertStateJson(insert, live.loading(insert.id));
        o["keySource"] = insert.keySource;
        o["missing"] = insert.missing;
        o["latencySamples"] = live.latency(insert.id);
        masterJson.push_back(std::move(o));
    }

    json metadata = json::object();
    metadata["schemaVersion"] = 24;
    writeProjectFields(session, metadata);
    // The dirty flag travels with the project fields, so a caller sees unsaved changes next to
    // them.
    metadata["dirty"] = dirty;

    json state = json::object();
    state["tracks"] = std::move(tracksJson);
    state["buses"] = std::move(busesJson);
    state["automationLanes"] = automationLanesJson(session);
    state["masterGain"] = static_cast<double>(session.masterGain);
    state["markers"] = markersJson(session);
    state["masterInserts"] = std::move(masterJson);
    state["outputPaths"] = outputPathsJson(session);
    state["inputPaths"] = inputPathsJson(session);
    // This is the same counter sessionGetRevision reads without the lock. Here it is read under
    // coreMutex, so it belongs to the state being reported.
    state["revision"] = revision.load(std::memory_order_relaxed);
    state["metadata"] = std::move(metadata);
    return state;
}

} // namespace quenlar::engine
