// Reading a project document back into the session: "session.load", "session.clear",
// undo, redo and the rollback of a batch all replace the session this way.
// The reader is lenient and never refuses: absent keys take defaults, a value of
// the wrong JSON type counts as absent, elements of the wrong kind are skipped,
// a few values are clamped or dropped, lists stop at their limits, and clips
// whose media cannot be loaded stay in place with a warning. Everything is read
// into local records first and moved into the session at the end, so the
// session is either the old one or the new one. Main thread, coreMutex held.

#include "bridge/JsonNumbers.h"
#include "bridge/Params.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/model/FrozenAudio.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/model/TakeLanes.h"
#include "engine/operations/ClipStretch.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenlar::engine {
namespace {

using bridge::findMember;

constexpr std::size_t kMaxInsertsPerChain = 32;
constexpr std::size_t kMaxSendsPerList = 16;
constexpr double kMinTempoPointBpm = 20.0;
constexpr double kMaxTempoPointBpm = 400.0;
// Sample rates outside this range would size asset and mix buffers absurdly
// (or divide by zero); a document holding one gets the default rate.
constexpr double kMinDocumentSampleRate = 1000.0;
constexpr double kMaxDocumentSampleRate = 768000.0;

bool hasString(const json& object, const char* key) {
    const json* value = findMember(object, key);
    return value != nullptr && value->is_string();
}

std::string readString(const json& object, const char* key, const std::string& fallback) {
    const json* value = findMember(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

bool readBool(const json& object, const char* key, bool fallback) {
    const json* value = findMember(object, key);
    return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// Any JSON number that is finite as a double.
bool finiteNumber(const json& value, double& out) {
    if (!value.is_number())
        return false;
    out = value.get<double>();
    return std::isfinite(out);
}

double readDouble(const json& object, const char* key, double fallback) {
    const json* value = findMember(object, key);
    double d = 0.0;
    return value != nullptr && finiteNumber(*value, d) ? d : fallback;
}

// A float field: a number that stays finite in single precision (1e39 does not).
float readFloat(const json& object, const char* key, float fallback) {
    const json* value = findMember(object, key);
    double d = 0.0;
    if (value == nullptr || !finiteNumber(*value, d))
        return fallback;
    const auto f = static_cast<float>(d);
    return std::isfinite(f) ? f : fallback;
}

// Every integer of the document is a position, a length or a frame count: each
// is clamped to the range whose sums cannot overflow.
std::int64_t readInt64(const json& object, const char* key, std::int64_t fallback) {
    const json* value = findMember(object, key);
    std::int64_t v = 0;
    return value != nullptr && bridge::readTruncatedInt64(*value, v) ? clampPosition(v) : fallback;
}

// A 32-bit field: values outside its range count as absent rather than wrapping.
int readInt32(const json& object, const char* key, int fallback) {
    const json* value = findMember(object, key);
    std::int64_t v = 0;
    if (value == nullptr || !bridge::readTruncatedInt64(*value, v) || v < std::numeric_limits<int>::min() ||
        v > std::numeric_limits<int>::max())
        return fallback;
    return static_cast<int>(v);
}

// The list rule: an array gives its elements, an object its member values in
// key order, null nothing, and any other value itself once.
template <typename Visit>
void forEachElement(const json* list, Visit&& visit) {
    if (list == nullptr || list->is_null())
        return;
    if (list->is_array() || list->is_object()) {
        for (const json& element : *list)
            visit(element);
        return;
    }
    visit(*list);
}

int channelsOf(const json& object) {
    const int channels = readInt32(object, "channels", 2);
    return channels == 1 || channels == 2 ? channels : 2;
}

bool isOutputBase(int base) {
    return base >= 0 && base <= 14 && base % 2 == 0;
}

bool pathNameFits(const std::string& name) {
    return !name.empty() && name.size() <= 64;
}

} // namespace

bool EngineCore::parseClipDocLocked(const json& element, ClipRecord& clip, json* warnings) {
    if (!element.is_object())
        return false;
    const std::string freshId = newId("clip");
    clip.id = readString(element, "id", freshId);
    clip.kind = readString(element, "kind", "audio");

    forEachElement(findMember(element, "ccs"), [&](const json& e) {
        if (!e.is_object())
            return;
        CcRecord cc;
        const std::string fresh = newId("cc");
        cc.id = readString(e, "id", fresh);
        cc.timeSamples = readInt64(e, "time", 0);
        cc.controller = readInt32(e, "controller", 1);
        cc.value = readInt32(e, "value", 0);
        clip.ccs.push_back(std::move(cc));
    });
    forEachElement(findMember(element, "notes"), [&](const json& e) {
        if (!e.is_object())
            return;
        NoteRecord note;
        const std::string fresh = newId("note");
        note.id = readString(e, "id", fresh);
        note.startSample = readInt64(e, "start", 0);
        note.lengthSamples = readInt64(e, "length", 0);
        note.pitch = readInt32(e, "pitch", 60);
        note.velocity = readInt32(e, "velocity", 100);
        clip.notes.push_back(std::move(note));
    });

    if (clip.kind == "audio" && !hasString(element, "filePath"))
        return false;

    clip.filePath = readString(element, "filePath", "");
    clip.timelineStartSample = readInt64(element, "timelineStartSample", 0);
    clip.sourceOffsetSamples = readInt64(element, "sourceOffsetSamples", 0);
    clip.lengthSamples = readInt64(element, "lengthSamples", 0);
    clip.gain = readFloat(element, "gain", 1.0f);
    clip.fadeInSamples = readInt64(element, "fadeInSamples", 0);
    clip.fadeInShape = readString(element, "fadeInShape", "linear");
    clip.fadeOutShape = readString(element, "fadeOutShape", "linear");
    clip.muted = readBool(element, "muted", false);
    clip.stretch = readDouble(element, "stretch", 1.0);
    clip.stretchMode = readString(element, "stretchMode", "repitch");
    clip.origOffsetSamples = readInt64(element, "origOffsetSamples", 0);
    clip.origLengthSamples = readInt64(element, "origLengthSamples", 0);
    clip.fadeOutSamples = readInt64(element, "fadeOutSamples", 0);

    if (clip.kind == "midi")
        return true;

    std::string code;
    std::string message;
    clip.asset = loadAsset(clip.filePath, code, message);
    if (clip.asset) {
        if (clip.stretch != 1.0)
            rebakeReadStretch(clip, [this](const std::string& path) {
                std::string loadCode;
                std::string loadMessage;
                return loadAsset(path, loadCode, loadMessage);
            });
        return true;
    }
    clip.missingAsset = true;
    if (warnings != nullptr) {
        json warning = json::object();
        warning["code"] = code;
        warning["message"] = message;
        warning["clipId"] = clip.id;
        warnings->push_back(std::move(warning));
    }
    return true;
}

void EngineCore::rebuildFromDocLocked(const json& doc, json* warnings) {
    // Everything is read into these and moved into the session at the end.
    std::vector<TrackRecord> newTracks;
    std::vector<BusRecord> newBuses;
    std::vector<LaneRecord> newLanes;
    std::vector<MarkerRecord> newMarkers;
    std::vector<OutputPathRecord> newOutputPaths;
    std::vector<InputPathRecord> newInputPaths;
    std::vector<InsertRecord> newMasterInserts;
    std::vector<TempoPoint> newTempoMap;
    std::vector<std::string> newTags;
    json newWarnings = json::array();

    const json empty = json::object();
    const json& d = doc.is_object() ? doc : empty;

    const std::string freshProjectId = newId("proj");
    const std::string newProjectId = readString(d, "projectId", freshProjectId);
    const std::string newName = readString(d, "name", "Untitled");
    double newBpm = readDouble(d, "bpm", 120.0);
    if (!(newBpm > 0.0))
        newBpm = 120.0;
    int newSigNumerator = readInt32(d, "sigNumerator", 4);
    if (newSigNumerator < 1)
        newSigNumerator = 4;
    int newSigDenominator = readInt32(d, "sigDenominator", 4);
    if (newSigDenominator < 1)
        newSigDenominator = 4;
    const std::string newFrameRate = readString(d, "frameRate", "30");
    const std::string newVideoPath = readString(d, "videoPath", "");
    const std::int64_t newVideoStart = readInt64(d, "videoStartSample", 0);
    const std::int64_t newStartTimecode = readInt64(d, "startTimecodeFrame", 0);
    const std::string newGenre = readString(d, "genre", "");
    const std::string newMood = readString(d, "mood", "");
    const std::string newNotes = readString(d, "notes", "");

    if (const json* list = findMember(d, "tags"); list != nullptr && list->is_array())
        for (const json& tag : *list)
            if (tag.is_string())
                newTags.push_back(tag.get<std::string>());

    double newSampleRate = readDouble(d, "sampleRate", 44100.0);
    if (!(newSampleRate >= kMinDocumentSampleRate && newSampleRate <= kMaxDocumentSampleRate))
        newSampleRate = 44100.0;

    forEachElement(findMember(d, "tempoMap"), [&](const json& e) {
        if (!e.is_object())
            return;
        const std::int64_t sample = readInt64(e, "sample", 0);
        const double pointBpm = readDouble(e, "bpm", newBpm);
        if (sample >= 0 && pointBpm >= kMinTempoPointBpm && pointBpm <= kMaxTempoPointBpm)
            newTempoMap.push_back(TempoPoint{sample, pointBpm});
    });
    std::stable_sort(newTempoMap.begin(), newTempoMap.end(),
                     [](const TempoPoint& a, const TempoPoint& b) { return a.sample < b.sample; });
    if (newTempoMap.empty() || newTempoMap.front().sample != 0)
        newTempoMap.insert(newTempoMap.begin(), TempoPoint{0, newBpm});
    newBpm = newTempoMap.front().bpm;

    const float newMasterGain = readFloat(d, "masterGain", 1.0f);

    forEachElement(findMember(d, "markers"), [&](const json& e) {
        if (!e.is_object())
            return;
        MarkerRecord marker;
        const std::string fresh = newId("marker");
        marker.id = readString(e, "id", fresh);
        marker.name = readString(e, "name", "Marker");
        marker.positionSamples = readInt64(e, "positionSamples", 0);
        marker.color = readString(e, "color", "");
        marker.viewZoom = readDouble(e, "viewZoom", 0.0);
        newMarkers.push_back(std::move(marker));
    });

    forEachElement(findMember(d, "outputPaths"), [&](const json& e) {
        if (!e.is_object())
            return;
        OutputPathRecord path;
        path.base = readInt32(e, "base", -1);
        path.name = readString(e, "name", "");
        if (isOutputBase(path.base) && pathNameFits(path.name))
            newOutputPaths.push_back(std::move(path));
    });
    std::stable_sort(newOutputPaths.begin(), newOutputPaths.end(),
                     [](const OutputPathRecord& a, const OutputPathRecord& b) { return a.base < b.base; });
    forEachElement(findMember(d, "inputPaths"), [&](const json& e) {
        if (!e.is_object())
            return;
        InputPathRecord path;
        path.channel = readInt32(e, "channel", -1);
        path.name = readString(e, "name", "");
        if (path.channel >= 0 && path.channel <= 63 && pathNameFits(path.name))
            newInputPaths.push_back(std::move(path));
    });
    std::stable_sort(newInputPaths.begin(), newInputPaths.end(),
                     [](const InputPathRecord& a, const InputPathRecord& b) { return a.channel < b.channel; });

    const auto readInserts = [&](const json* list, std::vector<InsertRecord>& chain) {
        forEachElement(list, [&](const json& e) {
            if (chain.size() >= kMaxInsertsPerChain || !e.is_object() || !hasString(e, "type"))
                return;
            InsertRecord insert;
            const std::string fresh = newId("insert");
            insert.id = readString(e, "id", fresh);
            insert.type = readString(e, "type", "");
            insert.bypassed = readBool(e, "bypassed", false);
            const json* params = findMember(e, "params");
            insert.params = params != nullptr ? *params : json::object();
            insert.stateBlob = readString(e, "stateBlob", "");
            insert.keySource = readString(e, "keySource", "");
            chain.push_back(std::move(insert));
        });
    };
    // selfId: a bus's own id; its sends to itself are dropped without counting.
    const auto readSends = [&](const json* list, const std::string* selfId, std::vector<SendRecord>& sends) {
        forEachElement(list, [&](const json& e) {
            if (sends.size() >= kMaxSendsPerList || !e.is_object() || !hasString(e, "busId"))
                return;
            SendRecord send;
            send.busId = readString(e, "busId", "");
            if (selfId != nullptr && send.busId == *selfId)
                return;
            send.gain = readFloat(e, "gain", 0.0f);
            send.preFader = readBool(e, "preFader", false);
            sends.push_back(std::move(send));
        });
    };
    const auto readClips = [&](const json* list, std::vector<ClipRecord>& clips) {
        forEachElement(list, [&](const json& e) {
            ClipRecord clip;
            if (parseClipDocLocked(e, clip, warnings != nullptr ? &newWarnings : nullptr))
                clips.push_back(std::move(clip));
        });
        sortClips(clips);
    };

    readInserts(findMember(d, "masterInserts"), newMasterInserts);

    forEachElement(findMember(d, "buses"), [&](const json& e) {
        if (!e.is_object() || !hasString(e, "id"))
            return;
        BusRecord bus;
        newId("bus"); // the serial is used up; the bus keeps its own id
        bus.id = readString(e, "id", "");
        bus.name = readString(e, "name", bus.id);
        bus.gain = readFloat(e, "gain", 1.0f);
        bus.pan = readFloat(e, "pan", 0.0f);
        bus.panL = std::clamp(readFloat(e, "panL", -1.0f), -1.0f, 1.0f);
        bus.panR = std::clamp(readFloat(e, "panR", 1.0f), -1.0f, 1.0f);
        bus.mute = readBool(e, "mute", false);
        bus.output = readString(e, "output", "");
        bus.channels = channelsOf(e);
        readSends(findMember(e, "sends"), &bus.id, bus.sends);
        readInserts(findMember(e, "inserts"), bus.inserts);
        newBuses.push_back(std::move(bus));
    });

    forEachElement(findMember(d, "automationLanes"), [&](const json& e) {
        if (!e.is_object() || !hasString(e, "ownerId"))
            return;
        LaneRecord lane;
        const std::string fresh = newId("lane");
        lane.id = readString(e, "id", fresh);
        lane.ownerId = readString(e, "ownerId", "");
        lane.param = readString(e, "param", "gain");
        lane.enabled = readBool(e, "enabled", true);
        forEachElement(findMember(e, "points"), [&](const json& p) {
            if (p.is_object())
                lane.points.push_back(AutomationPoint{readInt64(p, "time", 0), readFloat(p, "value", 0.0f)});
        });
        std::stable_sort(lane.points.begin(), lane.points.end(),
                         [](const AutomationPoint& a, const AutomationPoint& b) { return a.time < b.time; });
        newLanes.push_back(std::move(lane));
    });

    // Clips and frozen-track files load at the document's rate: the session
    // takes it now, and gets the old one back if reading fails half-way. A new
    // rate first drops what was made at the old one (cached assets, processors,
    // plugin loads), so nothing decoded or prepared at it is handed out again.
    const double previousSampleRate = session.sampleRate;
    const bool rateChanges = newSampleRate != previousSampleRate;
    const SourceLoader loadFile = [this](const std::string& path) {
        std::string code;
        std::string message;
        return loadAsset(path, code, message);
    };
    session.sampleRate = newSampleRate;
    if (rateChanges) {
        pruneDspLocked();
        invalidatePluginLoadsLocked();
    }
    try {
        forEachElement(findMember(d, "tracks"), [&](const json& e) {
            if (!e.is_object() || !hasString(e, "id"))
                return;
            TrackRecord track; // not armed, input channel 0
            newId("track");    // the serial is used up; the track keeps its own id
            track.id = readString(e, "id", "");
            track.name = readString(e, "name", track.id);
            track.gain = readFloat(e, "gain", 1.0f);
            track.pan = readFloat(e, "pan", 0.0f);
            track.panL = std::clamp(readFloat(e, "panL", -1.0f), -1.0f, 1.0f);
            track.panR = std::clamp(readFloat(e, "panR", 1.0f), -1.0f, 1.0f);
            track.mute = readBool(e, "mute", false);
            track.solo = readBool(e, "solo", false);
            track.output = readString(e, "output", "");
            track.instrument = readString(e, "instrument", "");
            track.instrumentState = readString(e, "instrumentState", "");
            const json* instrumentParams = findMember(e, "instrumentParams");
            track.instrumentParams = instrumentParams != nullptr ? *instrumentParams : json::object();
            track.midiOut = readBool(e, "midiOut", false);
            track.group = readString(e, "group", "");
            track.channels = channelsOf(e);
            track.frozen = readBool(e, "frozen", false);
            track.frozenPath = readString(e, "frozenPath", "");

            reloadFrozenAudio(track, loadFile);

            readSends(findMember(e, "sends"), nullptr, track.sends);
            readInserts(findMember(e, "inserts"), track.inserts);
            readClips(findMember(e, "clips"), track.clips);
            track.activeTakeLaneId = readString(e, "activeTakeLaneId", "");

            // The active lane's clips are the track's; its own list is never read.
            forEachElement(findMember(e, "takeLanes"), [&](const json& l) {
                if (!l.is_object() || !hasString(l, "id"))
                    return;
                TrackRecord::TakeLaneRecord lane;
                lane.id = readString(l, "id", "");
                lane.name = readString(l, "name", "Take");
                if (lane.id != track.activeTakeLaneId)
                    readClips(findMember(l, "clips"), lane.clips);
                track.takeLanes.push_back(std::move(lane));
            });
            const bool activeFound =
                std::any_of(track.takeLanes.begin(), track.takeLanes.end(),
                            [&](const TrackRecord::TakeLaneRecord& lane) { return lane.id == track.activeTakeLaneId; });
            if (!activeFound) {
                track.activeTakeLaneId.clear();
                if (!track.takeLanes.empty())
                    ensureTakeLanes(track);
            }
            newTracks.push_back(std::move(track));
        });
    } catch (...) {
        session.sampleRate = previousSampleRate;
        // The kept tracks' frozen renders left the cache with the old rate.
        if (rateChanges)
            for (TrackRecord& track : session.tracks)
                reloadFrozenAudio(track, loadFile);
        throw;
    }

    // Nothing below throws: the session becomes the document's.
    session.tracks = std::move(newTracks);
    session.buses = std::move(newBuses);
    session.automationLanes = std::move(newLanes);
    automationModes.clear();
    session.projectId = newProjectId;
    session.name = newName;
    session.bpm = newBpm;
    session.sigNumerator = newSigNumerator;
    session.sigDenominator = newSigDenominator;
    session.frameRate = newFrameRate;
    session.videoPath = newVideoPath;
    session.videoStartSample = newVideoStart;
    session.startTimecodeFrame = newStartTimecode;
    session.genre = newGenre;
    session.mood = newMood;
    session.notes = newNotes;
    session.tags = std::move(newTags);
    session.tempoMap = std::move(newTempoMap);
    session.masterGain = newMasterGain;
    session.markers = std::move(newMarkers);
    session.outputPaths = std::move(newOutputPaths);
    session.inputPaths = std::move(newInputPaths);
    session.masterInserts = std::move(newMasterInserts);
    updateClickTimingLocked();

    if (const json* transport = findMember(d, "transport"); transport != nullptr && transport->is_object()) {
        const std::int64_t position = readInt64(*transport, "positionSamples", 0);
        transportPosition.store(std::max<std::int64_t>(position, 0), std::memory_order_release);
        if (const json* loop = findMember(*transport, "loop"); loop != nullptr && loop->is_object()) {
            const std::int64_t start = readInt64(*loop, "startSample", 0);
            const std::int64_t end = readInt64(*loop, "endSample", 0);
            const bool enabled = readBool(*loop, "enabled", false);
            loopStart.store(std::max<std::int64_t>(start, 0), std::memory_order_release);
            loopEnd.store(end > start ? end : start, std::memory_order_release);
            loopEnabled.store(end > start && enabled, std::memory_order_release);
        }
    }

    if (warnings != nullptr)
        for (json& warning : newWarnings)
            warnings->push_back(std::move(warning));
}

} // namespace quenlar::engine
