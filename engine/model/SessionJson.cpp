#include "engine/model/SessionJson.h"

namespace quenlar::engine {
namespace {

json widened(float value) {
    return static_cast<double>(value);
}

template <typename Record, typename Write>
json arrayOf(const std::vector<Record>& records, Write write) {
    json out = json::array();
    for (const Record& record : records)
        out.push_back(write(record));
    return out;
}

// The fader fields of a track or a bus.
template <typename Strip>
void writeStrip(const Strip& strip, json& o) {
    o["id"] = strip.id;
    o["name"] = strip.name;
    o["gain"] = widened(strip.gain);
    o["pan"] = widened(strip.pan);
    o["panL"] = widened(strip.panL);
    o["panR"] = widened(strip.panR);
    o["mute"] = strip.mute;
    o["output"] = strip.output;
    o["channels"] = strip.channels;
    o["sends"] = sendsJson(strip.sends);
}

} // namespace

json sendsJson(const std::vector<SendRecord>& sends) {
    return arrayOf(sends, [](const SendRecord& send) {
        json s = json::object();
        s["busId"] = send.busId;
        s["gain"] = widened(send.gain);
        s["preFader"] = send.preFader;
        return s;
    });
}

json clipDocumentJson(const ClipRecord& clip) {
    json o = json::object();
    o["id"] = clip.id;
    o["kind"] = clip.kind;
    o["notes"] = arrayOf(clip.notes, [](const NoteRecord& note) {
        json n = json::object();
        n["id"] = note.id;
        n["start"] = note.startSample;
        n["length"] = note.lengthSamples;
        n["pitch"] = note.pitch;
        n["velocity"] = note.velocity;
        return n;
    });
    o["ccs"] = arrayOf(clip.ccs, [](const CcRecord& cc) {
        json c = json::object();
        c["id"] = cc.id;
        c["time"] = cc.timeSamples;
        c["controller"] = cc.controller;
        c["value"] = cc.value;
        return c;
    });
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

json clipStateJson(const ClipRecord& clip) {
    json o = clipDocumentJson(clip);
    o["missingAsset"] = clip.missingAsset;
    return o;
}

json insertDocumentJson(const InsertRecord& insert) {
    json o = json::object();
    o["id"] = insert.id;
    o["type"] = insert.type;
    o["bypassed"] = insert.bypassed;
    o["params"] = insert.params;
    o["keySource"] = insert.keySource;
    o["stateBlob"] = insert.stateBlob;
    return o;
}

json insertStateJson(const InsertRecord& insert, bool loading) {
    json o = json::object();
    o["id"] = insert.id;
    o["type"] = insert.type;
    o["bypassed"] = insert.bypassed;
    o["params"] = insert.params;
    o["loading"] = loading;
    return o;
}

json trackCommonJson(const TrackRecord& track) {
    json t = json::object();
    writeStrip(track, t);
    t["solo"] = track.solo;
    t["instrument"] = track.instrument;
    t["frozen"] = track.frozen;
    t["midiOut"] = track.midiOut;
    t["group"] = track.group;
    return t;
}

json trackDocumentJson(const TrackRecord& track) {
    json t = trackCommonJson(track);
    t["instrumentState"] = track.instrumentState;
    t["instrumentParams"] = track.instrumentParams;
    t["frozenPath"] = track.frozenPath;
    t["inserts"] = arrayOf(track.inserts, insertDocumentJson);
    t["clips"] = arrayOf(track.clips, clipDocumentJson);
    t["takeLanes"] = arrayOf(track.takeLanes, [](const TrackRecord::TakeLaneRecord& lane) {
        json l = json::object();
        l["id"] = lane.id;
        l["name"] = lane.name;
        l["clips"] = arrayOf(lane.clips, clipDocumentJson);
        return l;
    });
    t["activeTakeLaneId"] = track.activeTakeLaneId;
    return t;
}

json busCommonJson(const BusRecord& bus) {
    json b = json::object();
    writeStrip(bus, b);
    return b;
}

json busDocumentJson(const BusRecord& bus) {
    json b = busCommonJson(bus);
    b["inserts"] = arrayOf(bus.inserts, insertDocumentJson);
    return b;
}

json tempoMapJson(const Session& session) {
    return arrayOf(session.tempoMap, [](const TempoPoint& point) {
        json p = json::object();
        p["sample"] = point.sample;
        p["bpm"] = point.bpm;
        return p;
    });
}

json automationLanesJson(const Session& session) {
    return arrayOf(session.automationLanes, [](const LaneRecord& lane) {
        json l = json::object();
        l["id"] = lane.id;
        l["ownerId"] = lane.ownerId;
        l["param"] = lane.param;
        l["enabled"] = lane.enabled;
        l["points"] = arrayOf(lane.points, [](const AutomationPoint& point) {
            json p = json::object();
            p["time"] = point.time;
            p["value"] = widened(point.value);
            return p;
        });
        return l;
    });
}

json markersJson(const Session& session) {
    return arrayOf(session.markers, [](const MarkerRecord& marker) {
        json m = json::object();
        m["id"] = marker.id;
        m["name"] = marker.name;
        m["positionSamples"] = marker.positionSamples;
        m["viewZoom"] = marker.viewZoom;
        m["color"] = marker.color;
        return m;
    });
}

json outputPathsJson(const Session& session) {
    return arrayOf(session.outputPaths, [](const OutputPathRecord& path) {
        json p = json::object();
        p["base"] = path.base;
        p["name"] = path.name;
        return p;
    });
}

json inputPathsJson(const Session& session) {
    return arrayOf(session.inputPaths, [](const InputPathRecord& path) {
        json p = json::object();
        p["channel"] = path.channel;
        p["name"] = path.name;
        return p;
    });
}

void writeProjectFields(const Session& session, json& out) {
    out["projectId"] = session.projectId;
    out["name"] = session.name;
    out["bpm"] = session.bpm;
    out["sigNumerator"] = session.sigNumerator;
    out["sigDenominator"] = session.sigDenominator;
    out["frameRate"] = session.frameRate;
    out["videoPath"] = session.videoPath;
    out["videoStartSample"] = session.videoStartSample;
    out["startTimecodeFrame"] = session.startTimecodeFrame;
    out["tempoMap"] = tempoMapJson(session);
    out["sampleRate"] = session.sampleRate;
    out["genre"] = session.genre;
    out["mood"] = session.mood;
    out["tags"] = session.tags;
    out["notes"] = session.notes;
}

} // namespace quenlar::engine
