// The project document: every record and project field of the session as one
// JSON object. Project files, autosave files, every undo and redo entry and the
// snapshot of an open batch are this document. Every key is written every time;
// single-precision fields are widened to double, so they read back as the same float.

#include "engine/engine_core/EngineCore.h"

namespace quenlar::engine {
namespace {

json widened(float value) {
    return static_cast<double>(value);
}

json insertsDocument(const std::vector<InsertRecord>& inserts) {
    json out = json::array();
    for (const InsertRecord& insert : inserts) {
        json o = json::object();
        o["id"] = insert.id;
        o["type"] = insert.type;
        o["bypassed"] = insert.bypassed;
        o["params"] = insert.params;
        o["keySource"] = insert.keySource;
        o["stateBlob"] = insert.stateBlob;
        out.push_back(std::move(o));
    }
    return out;
}

json clipsDocument(const std::vector<ClipRecord>& clips) {
    json out = json::array();
    for (const ClipRecord& clip : clips)
        out.push_back(EngineCore::clipProjectJson(clip));
    return out;
}

} // namespace

json EngineCore::sendsProjectJson(const std::vector<SendRecord>& sends) {
    json out = json::array();
    for (const SendRecord& send : sends) {
        json s = json::object();
        s["busId"] = send.busId;
        s["gain"] = widened(send.gain);
        s["preFader"] = send.preFader;
        out.push_back(std::move(s));
    }
    return out;
}

json EngineCore::clipProjectJson(const ClipRecord& clip) {
    json notesJson = json::array();
    for (const NoteRecord& note : clip.notes) {
        json n = json::object();
        n["id"] = note.id;
        n["start"] = note.startSample;
        n["length"] = note.lengthSamples;
        n["pitch"] = note.pitch;
        n["velocity"] = note.velocity;
        notesJson.push_back(std::move(n));
    }
    json ccsJson = json::array();
    for (const CcRecord& cc : clip.ccs) {
        json c = json::object();
        c["id"] = cc.id;
        c["time"] = cc.timeSamples;
        c["controller"] = cc.controller;
        c["value"] = cc.value;
        ccsJson.push_back(std::move(c));
    }
    json o = json::object();
    o["id"] = clip.id;
    o["kind"] = clip.kind;
    o["notes"] = std::move(notesJson);
    o["ccs"] = std::move(ccsJson);
    o["filePath"] = clip.filePath;
    o["timelineStartSample"] = clip.timelineStartSample;
    o["sourceOffsetSamples"] = clip.sourceOffsetSamples;
    o["lengthSamples"] = clip.lengthSamples;
    o["fadeInSamples"] = clip.fadeInSamples;
    o["fadeOutSamples"] = clip.fadeOutSamples;
    o["fadeInShape"] = clip.fadeInShape;
    o["fadeOutShape"] = clip.fadeOutShape;
    o["muted"] = clip.muted;
    o["stretch"] = clip.stretch;
    o["stretchMode"] = clip.stretchMode;
    o["origOffsetSamples"] = clip.origOffsetSamples;
    o["origLengthSamples"] = clip.origLengthSamples;
    o["gain"] = widened(clip.gain);
    return o;
}

json EngineCore::serializeProjectLocked() const {
    json tracksJson = json::array();
    for (const TrackRecord& track : session.tracks) {
        json clips = clipsDocument(track.clips);
        json lanes = json::array();
        for (const TrackRecord::TakeLaneRecord& lane : track.takeLanes) {
            json l = json::object();
            l["id"] = lane.id;
            l["name"] = lane.name;
            l["clips"] = clipsDocument(lane.clips);
            lanes.push_back(std::move(l));
        }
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
        t["instrumentState"] = track.instrumentState;
        t["instrumentParams"] = track.instrumentParams;
        t["frozen"] = track.frozen;
        t["frozenPath"] = track.frozenPath;
        t["midiOut"] = track.midiOut;
        t["group"] = track.group;
        t["channels"] = track.channels;
        t["sends"] = sendsProjectJson(track.sends);
        t["inserts"] = insertsDocument(track.inserts);
        t["clips"] = std::move(clips);
        t["takeLanes"] = std::move(lanes);
        t["activeTakeLaneId"] = track.activeTakeLaneId;
        tracksJson.push_back(std::move(t));
    }

    json busesJson = json::array();
    for (const BusRecord& bus : session.buses) {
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
        b["inserts"] = insertsDocument(bus.inserts);
        busesJson.push_back(std::move(b));
    }

    // The playhead and loop are the transport's atomics: each is read once.
    json loop = json::object();
    json transport = json::object();
    transport["positionSamples"] = transportPosition.load(std::memory_order_acquire);
    loop["startSample"] = loopStart.load(std::memory_order_acquire);
    loop["endSample"] = loopEnd.load(std::memory_order_acquire);
    loop["enabled"] = loopEnabled.load(std::memory_order_acquire);
    transport["loop"] = std::move(loop);

    json lanesJson = automationLanesJsonLocked();
    json markersJson = markersJsonLocked();

    json outputPathsJson = outputPathsJsonLocked();
    json inputPathsJson = inputPathsJsonLocked();

    json doc = json::object();
    doc["schemaVersion"] = kProjectSchemaVersion;
    doc["projectId"] = session.projectId;
    doc["name"] = session.name;
    doc["bpm"] = session.bpm;
    doc["sigNumerator"] = session.sigNumerator;
    doc["sigDenominator"] = session.sigDenominator;
    doc["frameRate"] = session.frameRate;
    doc["videoPath"] = session.videoPath;
    doc["videoStartSample"] = session.videoStartSample;
    doc["startTimecodeFrame"] = session.startTimecodeFrame;
    doc["tempoMap"] = tempoMapJsonLocked();
    doc["sampleRate"] = session.sampleRate;
    doc["genre"] = session.genre;
    doc["mood"] = session.mood;
    doc["tags"] = session.tags;
    doc["notes"] = session.notes;
    doc["transport"] = std::move(transport);
    doc["tracks"] = std::move(tracksJson);
    doc["buses"] = std::move(busesJson);
    doc["automationLanes"] = std::move(lanesJson);
    doc["masterGain"] = widened(session.masterGain);
    doc["markers"] = std::move(markersJson);
    doc["masterInserts"] = insertsDocument(session.masterInserts);
    doc["outputPaths"] = std::move(outputPathsJson);
    doc["inputPaths"] = std::move(inputPathsJson);
    return doc;
}

} // namespace quenlar::engine
