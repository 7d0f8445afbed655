#pragma once
// The one JSON codec of the session's records: for each record kind its
// project-document form, its session-state form and its document reader side
// by side, so no record is turned into JSON, or read from it, in two places.
// The document holds what a project file keeps; the state adds what only the
// running session knows, which the owner of the live bookkeeping fills in
// (processor latency, loading flags). Single-precision fields are widened to
// double, so they read back as the same float.
//
// The readers are lenient and never refuse or throw half-way on odd input:
// absent keys take the record defaults, a value of the wrong JSON type counts
// as absent, a few values are clamped, lists follow the list rule of
// LenientJson.h and stop at their limits, and an element of the wrong kind is
// dropped (the reader returns false). Every record kept that has an id draws
// one from the hooks' newId, and keeps its own id when the element has one,
// so a load uses the same serials whatever the ids say (take lanes, whose ids
// name their track, draw none).
// The readers load no media: a clip's asset and a frozen track's render are
// the owner's.

#include "engine/model/RecordLimits.h"
#include "engine/model/Session.h"

#include <nlohmann/json.hpp>

namespace quenlar::engine {

using json = nlohmann::json;

// What the readers draw on from their owner: fresh ids, and a step run on each
// clip kept, as soon as it is read and so in document order (the engine loads
// the clip's media there, and its warnings follow the document); may be empty.
// `warn` takes a warning object ({code, message, clipId}) for what the reader
// had to leave out of a record it kept; may be empty.
struct DocumentHooks {
    NewIdFn newId;
    std::function<void(ClipRecord&)> clipRead;
    std::function<void(json)> warn;
};

// A chain holds at most kMaxInsertsPerChain inserts, a send list
// kMaxSendsPerList sends (engine/model/RecordLimits.h); a document's extra
// elements are dropped.

// Sends: one form for both. The reader drops sends without a bus id and, when
// selfId is given (a bus's own id), sends to that bus, without counting them.
json sendsJson(const std::vector<SendRecord>& sends);
void readSends(const json* list, const std::string* selfId, std::vector<SendRecord>& sends);

// Clips: the document form with notes and controller events; the state adds
// missingAsset. The reader keeps a MIDI clip's notes and events that are
// objects, the notes up to kMaxNotesPerClip (a clip that holds more is kept
// with its first notes, and a warning through the hooks says how many were
// left out), and drops an element that is no object or an audio clip without a
// file path. readClipList reads a whole list, runs clipRead on each clip kept
// and sorts the list by start.
json clipDocumentJson(const ClipRecord& clip);
json clipStateJson(const ClipRecord& clip);
// A track's take lanes in the state form, and the id of its active lane. A
// track without take lanes shows its one implicit lane, active and empty.
json takeLanesStateJson(const TrackRecord& track, std::string& activeLaneId);
bool readClipDocument(const json& element, const DocumentHooks& hooks, ClipRecord& clip);
void readClipList(const json* list, const DocumentHooks& hooks, std::vector<ClipRecord>& clips);

// Inserts: the document form, and the state form of one chain's insert (see
// InsertChain). The reader drops an element without a type.
json insertDocumentJson(const InsertRecord& insert);
bool readInsertDocument(const json& element, const DocumentHooks& hooks, InsertRecord& insert);
void readInsertChain(const json* list, const DocumentHooks& hooks, std::vector<InsertRecord>& chain);

// What the session state shows of an insert depends on its chain: every
// chain shows the loading and missing flags; track and master inserts add
// their key source and latency (bus inserts never report latency, as their
// latency is counted in the path of the tracks they feed), and only track
// inserts carry the text of a failed plugin load.
enum class InsertChain { track, bus, master };
// What the running session knows of one insert, filled in by the owner.
struct InsertLiveState {
    bool loading = false;
    bool missing = false;
    int latencySamples = 0;
};
json insertStateJson(const InsertRecord& insert, const InsertLiveState& live, InsertChain chain);

// Tracks and buses: the fields both forms write; each form adds its own. The
// readers drop an element without a string id.
json trackCommonJson(const TrackRecord& track);
json trackDocumentJson(const TrackRecord& track);
bool readTrackDocument(const json& element, const DocumentHooks& hooks, TrackRecord& track);
json busCommonJson(const BusRecord& bus);
json busDocumentJson(const BusRecord& bus);
bool readBusDocument(const json& element, const DocumentHooks& hooks, BusRecord& bus);

// Session arrays written alike by both forms, and their readers.
json tempoMapJson(const Session& session);
// Points at negative samples or outside 20..400 BPM are dropped (a point
// without bpm has fallbackBpm); the rest are sorted by sample, and a point at
// sample 0 with fallbackBpm is put first when none is there.
std::vector<TempoPoint> readTempoMap(const json* list, double fallbackBpm);
json automationLanesJson(const Session& session);
// Drops an element without a string owner id; points are sorted by time.
bool readLaneDocument(const json& element, const DocumentHooks& hooks, LaneRecord& lane);
json markersJson(const Session& session);
bool readMarkerDocument(const json& element, const DocumentHooks& hooks, MarkerRecord& marker);
json outputPathsJson(const Session& session);
json inputPathsJson(const Session& session);
// Paths keep names of 1 to 64 bytes on an even base 0..14 (outputs) or a
// channel 0..63 (inputs), sorted by base or channel.
std::vector<OutputPathRecord> readOutputPaths(const json* list);
std::vector<InputPathRecord> readInputPaths(const json* list);

// The project fields (id, name, tempo, signature, video, timecode, metadata) into `out`.
void writeProjectFields(const Session& session, json& out);
// The project fields of a document into `out`, the tempo map and sample rate
// included; `doc` is an object. bpm becomes the tempo map's first point.
void readProjectFields(const json& doc, const DocumentHooks& hooks, Session& out);
// The sample rate of a document (any JSON value), as readProjectFields reads
// it: rates outside 1000..768000 Hz read as 44100.
double readDocumentSampleRate(const json& doc);

} // namespace quenlar::engine
