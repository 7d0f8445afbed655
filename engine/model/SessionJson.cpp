/*
 * Translates between the session's records and JSON in two forms: a document form written to a
 * project file and read back, and a state form that adds live fields such as missingAsset, loading
 * or latency. Writers build a value from records. Readers take one element and DocumentHooks; most
 * draw a serial from newId before looking at the element's own id, send warnings through warn when
 * it is set, and hold values to the bounds of RecordLimits. They fall back to defaults for bad
 * fields and leave out a whole element by returning false.
 */
#include "engine/model/SessionJson.h"

#include "bridge/ErrorCodes.h"
#include "engine/model/DocumentIdClaims.h"
#include "engine/model/LenientJson.h"
#include "engine/model/ProjectText.h"
#include "engine/model/TakeLanes.h"

#include <algorithm>
#include <set>

namespace quenlar::engine {
namespace {

using namespace lenient;

// Sample rates outside this range would size asset and mix buffers absurdly
// (or divide by zero); a document holding one gets the default rate.
constexpr double kMinDocumentSampleRate = 1000.0;
constexpr double kMaxDocumentSampleRate = 768000.0;
// Path names of 1 to 64 bytes are kept, input channels 0 to 63, and output bases even in 0 to 14,
// which leaves eight bases.
constexpr std::size_t kMaxPathNameBytes = 64;
constexpr int kMaxInputPathChannel = 63;
constexpr int kMaxOutputPathBase = 14;

// Gains and pans read with the bounds of the commands that set them.
float readGain(const json& object, const char* key, float fallback) {
    // Clamped after reading, so a file gain of 10 reads as 4.0, and in readPan a pan of -3 reads
    // as -1.
    return clampedGain(readFloat(object, key, fallback));
}

float readPan(const json& object, const char* key, float fallback) {
    return clampedPan(readFloat(object, key, fallback));
}

// Stores a float field as a double JSON number; widening a float to double is exact.
json widened(float value) {
    return static_cast<double>(value);
}

template <typename Record, typename Write>
json arrayOf(const std::vector<Record>& records, Write write) {
    // Always an array, empty when there are no records, so a reader meets a list rather than null.
    json out = json::array();
    for (const Record& record : records)
        out.push_back(write(record));
    return out;
}

// The fader fields of a track or a bus.
template <typename Strip>
void writeStrip(const Strip& strip, json& o) {
    // readStrip reads back these same keys, so a key added here needs its reader there.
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

// The fader fields of a track or a bus, read back; `id` is known to be a string.
// A bus drops its sends to itself.
template <typename Strip>
void readStrip(const json& e, bool isBus, Strip& strip) {
    // id is set first because readSends below compares against &strip.id; the name falls back to
    // the id and is cut to 256 bytes by heldName.
    strip.id = readString(e, "id", "");
    strip.name = heldName(readString(e, "name", strip.id));
    strip.gain = readGain(e, "gain", 1.0f);
    strip.pan = readPan(e, "pan", 0.0f);
    strip.panL = readPan(e, "panL", -1.0f);
    strip.panR = readPan(e, "panR", 1.0f);
    strip.mute = readBool(e, "mute", false);
    strip.output = readString(e, "output", "");
    // Only mono and stereo strips exist; anything else reads as stereo.
    const int channels = readInt32(e, "channels", 2);
    // A file value of 6, or 0, reads as 2.
    strip.channels = channels == 1 || channels == 2 ? channels : 2;
    // Only a bus passes its own id, so a track's sends are never filtered as self-sends.
    readSends(findMember(e, "sends"), isBus ? &strip.id : nullptr, strip.sends);
}

bool pathNameFits(const std::string& name) {
    return !name.empty() && name.size() <= kMaxPathNameBytes;
}

bool readNoteDocument(const json& e, const NewIdFn& newId, NoteRecord& note) {
    if (!e.is_object())
        return false;
    // The serial is drawn even when the element has its own id, so how many ids are used does not
    // depend on which notes carry one.
    const std::string fresh = newId("note");
    note.id = readString(e, "id", fresh);
    note.startSample = readInt64(e, "start", 0);
    note.lengthSamples = readInt64(e, "length", 0);
    note.pitch = readInt32(e, "pitch", 60);
    note.velocity = readInt32(e, "velocity", 100);
    return true;
}

// A clip of the document held more notes than a clip may: what the reader left out.
json notesLeftOutWarning(const std::string& clipId, std::size_t leftOut) {
    // leftOut counts only object elements past the cap, since other elements would have been left
    // out anyway.
    json warning = json::object();
    warning["code"] = errors::kForbidden;
    warning["message"] = "Clip holds more than " + std::to_string(kMaxNotesPerClip) + " notes; " +
                         std::to_string(leftOut) + " after the first " + std::to_string(kMaxNotesPerClip) +
                         " were not read.";
    warning["clipId"] = clipId;
    return warning;
}

// Parameter values (an insert's params, a track's instrumentParams) are read
// as they stand when they nest no deeper than this; the engine writes an
// object of name to number (depth 1).
constexpr int kMaxParamsDepth = 8;

// A record's parameter values as read: absent gives an empty object; a value
// nested deeper than kMaxParamsDepth gives one too, with a warning naming the
// record (ownerKey: "insertId" or "trackId").
json readParams(const json* value, const DocumentHooks& hooks, const char* ownerKey, const std::string& ownerId) {
    // Depth alone decides, not size: a number or string measures as depth 0 and an object of name
    // to number as depth 1, both kept as they stand. Without a warn hook a value that is too deep
    // is dropped silently.
    if (value == nullptr)
        return json::object();
    if (measureProjectTree(*value).depth <= kMaxParamsDepth)
        return *value;
    if (hooks.warn) {
        json warning = json::object();
        warning["code"] = errors::kForbidden;
        warning["message"] = "Parameter values nested deeper than " + std::to_string(kMaxParamsDepth) +
                             " levels were not read.";
        warning[ownerKey] = ownerId;
        hooks.warn(std::move(warning));
    }
    return json::object();
}

bool readCcDocument(const json& e, const NewIdFn& newId, CcRecord& cc) {
    if (!e.is_object())
        return false;
    const std::string fresh = newId("cc");
    cc.id = readString(e, "id", fresh);
    cc.timeSamples = readInt64(e, "time", 0);
    cc.controller = readInt32(e, "controller", 1);
    cc.value = readInt32(e, "value", 0);
    return true;
}

// The take lanes of a track whose active lane id is read. The active lane's
// clips are the track's; its own list is never read. An active id that names
// no lane is cleared, and a track that has lanes then gets its implied first
// lane made real.
void readTakeLanes(const json& e, const DocumentHooks& hooks, TrackRecord& track) {
    // Lane ids are unique within their track: a lane whose id an earlier one
    // has is given the next lane number that no lane of the file names.
    std::set<std::string> named;
    // First pass: every lane id the file names, so a renamed duplicate never takes an id that a
    // later lane still holds.
    forEachElement(findMember(e, "takeLanes"), [&](const json& l) {
        if (l.is_object() && hasString(l, "id"))
            named.insert(readString(l, "id", ""));
    });
    std::set<std::string> seen;
    forEachElement(findMember(e, "takeLanes"), [&](const json& l) {
        if (!l.is_object() || !hasString(l, "id"))
            return;
        TrackRecord::TakeLaneRecord lane;
        lane.id = readString(l, "id", "");
        // For track t1 with lanes a and a, the second a enters the loop (a is always in named),
        // takes t1:lane:2 from number = 1 + 1, finds that unnamed and keeps it; it then joins
        // named and seen so later lanes cannot reuse it.
        if (!seen.insert(lane.id).second) {
            const std::string given = lane.id;
            for (std::size_t number = track.takeLanes.size() + 1; named.count(lane.id) != 0; ++number)
                lane.id = track.id + ":lane:" + std::to_string(number);
            named.insert(lane.id);
            seen.insert(lane.id);
            if (hooks.warn) {
                json warning = repeatedIdWarning("Take lane", given, lane.id, "laneId");
                warning["trackId"] = track.id;
                hooks.warn(std::move(warning));
            }
        }
        lane.name = heldName(readString(l, "name", "Take"));
        // Compared after renaming, so a renamed duplicate of the active id is treated as an
        // inactive lane and has its clips read.
        if (lane.id != track.activeTakeLaneId)
            readClipList(findMember(l, "clips"), hooks, lane.clips);
        track.takeLanes.push_back(std::move(lane));
    });
    if (findTakeLane(track, track.activeTakeLaneId) != nullptr)
        return;
    // Reached only when the active id names no lane that was read, for instance when it is empty.
    track.activeTakeLaneId.clear();
    if (!track.takeLanes.empty())
        ensureTakeLanes(track);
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

void readSends(const json* list, const std::string* selfId, std::vector<SendRecord>& sends) {
    forEachElement(list, [&](const json& e) {
        // The cap is tested first, so once 16 sends are held, later elements are not read at all;
        // a self-send is dropped without taking a place under the cap, and a send without gain
        // reads as 0.
        if (sends.size() >= kMaxSendsPerList || !e.is_object() || !hasString(e, "busId"))
            return;
        SendRecord send;
        send.busId = readString(e, "busId", "");
        if (selfId != nullptr && send.busId == *selfId)
            return;
        send.gain = readGain(e, "gain", 0.0f);
        send.preFader = readBool(e, "preFader", false);
        sends.push_back(std::move(send));
    });
}

// Every persisted clip field; clipStateJson adds missingAsset on top, so a field meant for both
// forms belongs here.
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

bool readClipDocument(const json& element, const DocumentHooks& hooks, ClipRecord& clip) {
    if (!element.is_object())
        return false;
    // The id, CCs and notes are read before the audio check below, so a refused audio clip has
    // still drawn its serials.
    const std::string freshId = hooks.newId("clip");
    clip.id = readString(element, "id", freshId);
    clip.kind = readString(element, "kind", "audio");
    readEach(findMember(element, "ccs"), clip.ccs,
             [&](const json& e, CcRecord& cc) { return readCcDocument(e, hooks.newId, cc); });
    std::size_t notesLeftOut = 0;
    // Before the cap, elements that are no object are left out without counting; past the cap,
    // only objects count as left out.
    readEach(findMember(element, "notes"), clip.notes, [&](const json& e, NoteRecord& note) {
        if (clip.notes.size() < kMaxNotesPerClip)
            return readNoteDocument(e, hooks.newId, note);
        notesLeftOut += e.is_object() ? 1 : 0;
        return false;
    });
    // kind defaults to "audio", so a clip with neither kind nor a string filePath is refused. The
    // warning comes after this check, so a refused clip sends none.
    if (clip.kind == "audio" && !hasString(element, "filePath"))
        return false;
    if (notesLeftOut > 0 && hooks.warn)
        hooks.warn(notesLeftOutWarning(clip.id, notesLeftOut));

    clip.filePath = readString(element, "filePath", "");
    clip.timelineStartSample = readInt64(element, "timelineStartSample", 0);
    clip.sourceOffsetSamples = readInt64(element, "sourceOffsetSamples", 0);
    clip.lengthSamples = readInt64(element, "lengthSamples", 0);
    clip.gain = readGain(element, "gain", 1.0f);
    clip.fadeInSamples = readInt64(element, "fadeInSamples", 0);
    clip.fadeOutSamples = readInt64(element, "fadeOutSamples", 0);
    clip.fadeInShape = readString(element, "fadeInShape", "linear");
    clip.fadeOutShape = readString(element, "fadeOutShape", "linear");
    clip.muted = readBool(element, "muted", false);
    clip.stretch = readDouble(element, "stretch", 1.0);
    clip.stretchMode = readString(element, "stretchMode", "repitch");
    clip.origOffsetSamples = readInt64(element, "origOffsetSamples", 0);
    clip.origLengthSamples = readInt64(element, "origLengthSamples", 0);
    return true;
}

void readClipList(const json* list, const DocumentHooks& hooks, std::vector<ClipRecord>& clips) {
    // clipRead sees each clip as it is kept, in file order, before the sort.
    readEach(list, clips, [&](const json& e, ClipRecord& clip) {
        if (!readClipDocument(e, hooks, clip))
            return false;
        if (hooks.clipRead)
            hooks.clipRead(clip);
        return true;
    });
    // Stable, so clips with equal starts keep their file order.
    sortClips(clips);
}

json takeLanesStateJson(const TrackRecord& track, std::string& activeLaneId) {
    json lanesJson = json::array();
    // A track without lanes gets one lane made up in the output alone: id "<trackId>:lane:1",
    // named "Take 1", active, with no clips; activeLaneId is set to name it too.
    if (track.takeLanes.empty()) {
        activeLaneId = track.id + ":lane:1";
        json lane = json::object();
        lane["id"] = activeLaneId;
        lane["name"] = "Take 1";
        lane["active"] = true;
        lane["clips"] = json::array();
        lanesJson.push_back(std::move(lane));
        return lanesJson;
    }
    activeLaneId = track.activeTakeLaneId;
    for (const TrackRecord::TakeLaneRecord& takeLane : track.takeLanes) {
        json laneClips = json::array();
        for (const ClipRecord& clip : takeLane.clips)
            laneClips.push_back(clipStateJson(clip));
        json lane = json::object();
        lane["id"] = takeLane.id;
        lane["name"] = takeLane.name;
        lane["active"] = takeLane.id == track.activeTakeLaneId;
        lane["clips"] = std::move(laneClips);
        lanesJson.push_back(std::move(lane));
    }
    return lanesJson;
}

// The document form keeps stateBlob, which insertStateJson leaves out, and has none of the live
// fields.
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

bool readInsertDocument(const json& element, const DocumentHooks& hooks, InsertRecord& insert) {
    if (!element.is_object() || !hasString(element, "type"))
        return false;
    const std::string fresh = hooks.newId("insert");
    insert.id = readString(element, "id", fresh);
    insert.type = readString(element, "type", "");
    insert.bypassed = readBool(element, "bypassed", false);
    insert.params = readParams(findMember(element, "params"), hooks, "insertId", insert.id);
    insert.stateBlob = readString(element, "stateBlob", "");
    insert.keySource = readString(element, "keySource", "");
    return true;
}

void readInsertChain(const json* list, const DocumentHooks& hooks, std::vector<InsertRecord>& chain) {
    forEachElement(list, [&](const json& e) {
        InsertRecord insert;
        // The cap is tested before readInsertDocument, so elements past the 32nd draw no serial
        // and send no warning.
        if (chain.size() < kMaxInsertsPerChain && readInsertDocument(e, hooks, insert))
            chain.push_back(std::move(insert));
    });
}

json insertStateJson(const InsertRecord& insert, const InsertLiveState& live, InsertChain chain) {
    json o = json::object();
    o["id"] = insert.id;
    o["type"] = insert.type;
    o["bypassed"] = insert.bypassed;
    o["params"] = insert.params;
    o["loading"] = live.loading;
    o["missing"] = live.missing;
    // In state, bus chains carry neither keySource nor latency, and only track chains carry
    // loadError.
    if (chain != InsertChain::bus) {
        o["keySource"] = insert.keySource;
        o["latencySamples"] = live.latencySamples;
    }
    if (chain == InsertChain::track)
        o["loadError"] = insert.loadError;
    return o;
}

// Fields shared by the document and the state form of a track; trackDocumentJson adds the rest.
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

bool readTrackDocument(const json& element, const DocumentHooks& hooks, TrackRecord& track) {
    if (!element.is_object() || !hasString(element, "id"))
        return false;
    // Reached only for an object with a string id, so a refused element draws no serial.
    hooks.newId("track"); // the serial is used up; the track keeps its own id
    readStrip(element, false, track);
    track.solo = readBool(element, "solo", false);
    track.instrument = readString(element, "instrument", "");
    track.instrumentState = readString(element, "instrumentState", "");
    track.instrumentParams = readParams(findMember(element, "instrumentParams"), hooks, "trackId", track.id);
    track.midiOut = readBool(element, "midiOut", false);
    track.group = heldName(readString(element, "group", ""));
    track.frozen = readBool(element, "frozen", false);
    track.frozenPath = readString(element, "frozenPath", "");
    readInsertChain(findMember(element, "inserts"), hooks, track.inserts);
    readClipList(findMember(element, "clips"), hooks, track.clips);
    // Read before readTakeLanes, which skips the clips of the lane this names and clears it when
    // no lane matches.
    track.activeTakeLaneId = readString(element, "activeTakeLaneId", "");
    readTakeLanes(element, hooks, track);
    return true;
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

bool readBusDocument(const json& element, const DocumentHooks& hooks, BusRecord& bus) {
    if (!element.is_object() || !hasString(element, "id"))
        return false;
    hooks.newId("bus"); // the serial is used up; the bus keeps its own id
    // true makes readStrip drop sends from this bus to itself.
    readStrip(element, true, bus);
    readInsertChain(findMember(element, "inserts"), hooks, bus.inserts);
    return true;
}

json tempoMapJson(const Session& session) {
    return arrayOf(session.tempoMap, [](const TempoPoint& point) {
        json p = json::object();
        p["sample"] = point.sample;
        p["bpm"] = point.bpm;
        return p;
    });
}

std::vector<TempoPoint> readTempoMap(const json* list, double fallbackBpm) {
    std::vector<TempoPoint> map;
    // Points {48000, 140} and {-5, 90} give {48000, 140} alone after the negative sample is
    // dropped; the insert below then adds {0, fallbackBpm} before it. A point without bpm takes
    // fallbackBpm, held like the rest.
    forEachElement(list, [&](const json& e) {
        if (!e.is_object())
            return;
        const std::int64_t sample = readInt64(e, "sample", 0);
        const double bpm = heldBpm(readDouble(e, "bpm", fallbackBpm));
        if (sample >= 0)
            map.push_back(TempoPoint{sample, bpm});
    });
    std::stable_sort(map.begin(), map.end(),
                     [](const TempoPoint& a, const TempoPoint& b) { return a.sample < b.sample; });
    // Guarantees a point at sample 0; readProjectFields relies on this when it takes front() as
    // the session tempo. Several points at 0 are all kept, in file order.
    if (map.empty() || map.front().sample != 0)
        map.insert(map.begin(), TempoPoint{0, fallbackBpm});
    return map;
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

bool readLaneDocument(const json& element, const DocumentHooks& hooks, LaneRecord& lane) {
    if (!element.is_object() || !hasString(element, "ownerId"))
        return false;
    const std::string fresh = hooks.newId("lane");
    lane.id = readString(element, "id", fresh);
    lane.ownerId = readString(element, "ownerId", "");
    lane.param = readString(element, "param", "gain");
    lane.enabled = readBool(element, "enabled", true);
    // Point values are not clamped here; elements that are no object are skipped and the rest are
    // stable-sorted by time, so equal times keep file order.
    forEachElement(findMember(element, "points"), [&](const json& p) {
        if (p.is_object())
            lane.points.push_back(AutomationPoint{readInt64(p, "time", 0), readFloat(p, "value", 0.0f)});
    });
    std::stable_sort(lane.points.begin(), lane.points.end(),
                     [](const AutomationPoint& a, const AutomationPoint& b) { return a.time < b.time; });
    return true;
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

bool readMarkerDocument(const json& element, const DocumentHooks& hooks, MarkerRecord& marker) {
    if (!element.is_object())
        return false;
    const std::string fresh = hooks.newId("marker");
    marker.id = readString(element, "id", fresh);
    marker.name = heldName(readString(element, "name", "Marker"));
    marker.positionSamples = readInt64(element, "positionSamples", 0);
    marker.color = readString(element, "color", "");
    marker.viewZoom = readDouble(element, "viewZoom", 0.0);
    return true;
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

std::vector<OutputPathRecord> readOutputPaths(const json* list) {
    std::vector<OutputPathRecord> paths;
    readEach(list, paths, [](const json& e, OutputPathRecord& path) {
        if (!e.is_object())
            return false;
        path.base = readInt32(e, "base", -1);
        path.name = readString(e, "name", "");
        // A base of 3 is refused as odd and 16 as above 14; an empty name or one over 64 bytes
        // refuses the path. Several paths with one base are all kept, in file order after the
        // sort.
        return path.base >= 0 && path.base <= kMaxOutputPathBase && path.base % 2 == 0 && pathNameFits(path.name);
    });
    std::stable_sort(paths.begin(), paths.end(),
                     [](const OutputPathRecord& a, const OutputPathRecord& b) { return a.base < b.base; });
    return paths;
}

std::vector<InputPathRecord> readInputPaths(const json* list) {
    std::vector<InputPathRecord> paths;
    readEach(list, paths, [](const json& e, InputPathRecord& path) {
        if (!e.is_object())
            return false;
        path.channel = readInt32(e, "channel", -1);
        path.name = readString(e, "name", "");
        // Channel 64 or -1 refuses the path, as does a name that is empty or over 64 bytes; paths
        // of one channel are all kept, in file order.
        return path.channel >= 0 && path.channel <= kMaxInputPathChannel && pathNameFits(path.name);
    });
    std::stable_sort(paths.begin(), paths.end(),
                     [](const InputPathRecord& a, const InputPathRecord& b) { return a.channel < b.channel; });
    return paths;
}

void writeProjectFields(const Session& session, json& out) {
    out["projectId"] = session.projectId;
    out["name"] = session.name;
    // bpm is written beside tempoMap, though readProjectFields takes the session tempo from the
    // map's point at 0.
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

double readDocumentSampleRate(const json& doc) {
    // A rate of 0 or of 1e9 reads as 44100, while 96000 is kept.
    const double rate = readDouble(doc, "sampleRate", 44100.0);
    return rate >= kMinDocumentSampleRate && rate <= kMaxDocumentSampleRate ? rate : 44100.0;
}

void readProjectFields(const json& doc, const DocumentHooks& hooks, Session& out) {
    // Drawn before any other field is read, even when the file has its own projectId.
    const std::string freshProjectId = hooks.newId("proj");
    out.projectId = readString(doc, "projectId", freshProjectId);
    out.name = heldName(readString(doc, "name", "Untitled"));
    // A tempo is held to the range "session.setTempo" accepts, as gains and pans
    // are; a signature outside it reads as absent.
    const double bpm = heldBpm(readDouble(doc, "bpm", 120.0));
    out.sigNumerator = readInt32(doc, "sigNumerator", 4);
    // A numerator of 0 or 33 reads as 4; a denominator of 3 reads as 4 below.
    if (out.sigNumerator < 1 || out.sigNumerator > kMaxSigNumerator)
        out.sigNumerator = 4;
    out.sigDenominator = readInt32(doc, "sigDenominator", 4);
    if (!sigDenominatorAllowed(out.sigDenominator))
        out.sigDenominator = 4;
    out.frameRate = readString(doc, "frameRate", "30");
    out.videoPath = readString(doc, "videoPath", "");
    out.videoStartSample = readInt64(doc, "videoStartSample", 0);
    out.startTimecodeFrame = readInt64(doc, "startTimecodeFrame", 0);
    out.genre = readString(doc, "genre", "");
    out.mood = readString(doc, "mood", "");
    out.notes = readString(doc, "notes", "");
    // Cleared first, so reading into a Session already in use does not append to its old tags;
    // elements that are not strings are skipped, and tags are not cut to any length.
    out.tags.clear();
    if (const json* list = findMember(doc, "tags"); list != nullptr && list->is_array())
        for (const json& tag : *list)
            if (tag.is_string())
                out.tags.push_back(tag.get<std::string>());
    out.sampleRate = readDocumentSampleRate(doc);
    out.tempoMap = readTempoMap(findMember(doc, "tempoMap"), bpm);
    // front() is the map's point at 0, so a map starting {0, 90} wins over a bpm field of 120; the
    // bpm field decides only when the map has no point at 0.
    out.bpm = out.tempoMap.front().bpm;
}

} // namespace quenlar::engine
