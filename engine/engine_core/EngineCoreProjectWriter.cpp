// The project document: every record and project field of the session as one
// JSON object. Project files, autosave files, every undo and redo entry and the
// snapshot of an open batch are this document. Every key is written every time;
// the records are written by their codec (engine/model/SessionJson.h).

#include "engine/engine_core/EngineCore.h"

#include "engine/model/SessionJson.h"

namespace quenlar::engine {

json EngineCore::serializeProjectLocked() const {
    json tracksJson = json::array();
    for (const TrackRecord& track : session.tracks)
        tracksJson.push_back(trackDocumentJson(track));
    json busesJson = json::array();
    for (const BusRecord& bus : session.buses)
        busesJson.push_back(busDocumentJson(bus));
    json masterInserts = json::array();
    for (const InsertRecord& insert : session.masterInserts)
        masterInserts.push_back(insertDocumentJson(insert));

    // The playhead and loop are the transport's atomics: each is read once.
    json loop = json::object();
    json transportDoc = json::object();
    transportDoc["positionSamples"] = transport.position.load(std::memory_order_acquire);
    loop["startSample"] = transport.loop.start.load(std::memory_order_acquire);
    loop["endSample"] = transport.loop.end.load(std::memory_order_acquire);
    loop["enabled"] = transport.loop.enabled.load(std::memory_order_acquire);
    transportDoc["loop"] = std::move(loop);

    json doc = json::object();
    doc["schemaVersion"] = kProjectSchemaVersion;
    writeProjectFields(session, doc);
    doc["transport"] = std::move(transportDoc);
    doc["tracks"] = std::move(tracksJson);
    doc["buses"] = std::move(busesJson);
    doc["automationLanes"] = automationLanesJson(session);
    doc["masterGain"] = static_cast<double>(session.masterGain);
    doc["markers"] = markersJson(session);
    doc["masterInserts"] = std::move(masterInserts);
    doc["outputPaths"] = outputPathsJson(session);
    doc["inputPaths"] = inputPathsJson(session);
    return doc;
}

} // namespace quenlar::engine
