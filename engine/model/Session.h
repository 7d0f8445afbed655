#pragma once
// The session as one value: its records and the project's own fields. EngineCore
// owns the one live Session and edits it under its core mutex; commands get it
// through their context, the snapshot builder reads it, and the project document
// and the session state are written from it. Plain data: no JUCE, no locks.

#include "engine/model/SessionRecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quenlar::engine {

struct Session {
    std::vector<TrackRecord> tracks; // in session track order
    std::vector<BusRecord> buses;
    std::vector<LaneRecord> automationLanes;
    std::vector<MarkerRecord> markers;
    float masterGain = 1.0f;
    std::vector<InsertRecord> masterInserts;
    std::vector<InputPathRecord> inputPaths;
    std::vector<OutputPathRecord> outputPaths;

    // Project metadata.
    std::string projectId; // the run's first id
    std::string name = "Untitled";
    double bpm = 120.0;
    std::vector<TempoPoint> tempoMap{TempoPoint{0, 120.0}};
    double sampleRate = 44100.0; // every position, length and asset is at this rate
    int sigNumerator = 4;
    int sigDenominator = 4;
    std::string frameRate = "30";
    std::string videoPath;
    std::int64_t videoStartSample = 0;
    std::int64_t startTimecodeFrame = 0;
    std::string genre;
    std::string mood;
    std::vector<std::string> tags;
    std::string notes; // the project's free text
};

// Where findClip found a clip: indices into tracks and that track's clips.
struct ClipRef {
    std::size_t trackIndex = 0;
    std::size_t clipIndex = 0;
};

// Lookups by id; the first record of an id wins. Empty (null, false) when none.
TrackRecord* findTrack(Session& session, const std::string& trackId);
const TrackRecord* findTrack(const Session& session, const std::string& trackId);
BusRecord* findBus(Session& session, const std::string& busId);
const BusRecord* findBus(const Session& session, const std::string& busId);
// First active clip with that id, in track order.
bool findClip(const Session& session, const std::string& clipId, ClipRef& out);
// First clip with that id among each track's clips and then its take lanes.
ClipRecord* findClipAnyLane(Session& session, const std::string& clipId);
// Largest clip end (start + length) over the active clips, at least 0.
std::int64_t sessionEndSample(const Session& session);
// Whether bus `target` is reached from the bus named `from` by following bus
// outputs and sends (`from` itself included). Hardware routes and track ids lead nowhere.
bool busReaches(const Session& session, const std::string& from, const std::string& target);
// The frames a clip's source offers: its asset's, or without one as far as the clip reaches now.
std::int64_t sourceFrames(const ClipRecord& clip);
// Inserts of every chain together: the master's, the buses' and the tracks'.
std::size_t insertCount(const Session& session);
// Stable sort by timeline start.
void sortClips(std::vector<ClipRecord>& clips);

} // namespace quenlar::engine
