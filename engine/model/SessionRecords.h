#pragma once
// The session's records: plain value types that EngineCore owns and edits under
// its core mutex. The snapshot builder turns them into the playback graph; the
// session state and the project document are written from them. Copying a record
// copies every field and shares the clip's audio asset.
// All positions and lengths are 64-bit sample counts at the session sample rate;
// gains are linear floats.

#include "engine/platform/FileIdentity.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlar::engine {

struct AudioAsset;

// Makes a new id with the given prefix ("clip", "note", "cc", ...).
using NewIdFn = std::function<std::string(const char* prefix)>;

// One MIDI note of a clip; times are relative to the clip's start.
struct NoteRecord {
    std::string id;
    std::int64_t startSample = 0;
    std::int64_t lengthSamples = 0;
    int pitch = 0;
    int velocity = 0;

    bool operator==(const NoteRecord&) const = default;
};

// One MIDI controller event of a clip; time is relative to the clip's start.
struct CcRecord {
    std::string id;
    std::int64_t timeSamples = 0;
    int controller = 0;
    int value = 0;

    bool operator==(const CcRecord&) const = default;
};

// One audio or MIDI clip. A MIDI clip has kind "midi", no asset and no file.
struct ClipRecord {
    std::string id;
    std::string kind = "audio";
    std::vector<NoteRecord> notes;
    std::vector<CcRecord> ccs;
    std::string filePath; // exactly as the caller sent it
    std::int64_t timelineStartSample = 0;
    std::int64_t sourceOffsetSamples = 0;
    std::int64_t lengthSamples = 0;
    std::int64_t fadeInSamples = 0;
    std::int64_t fadeOutSamples = 0;
    std::string fadeInShape = "linear";
    std::string fadeOutShape = "linear";
    bool muted = false;
    double stretch = 1.0;
    std::string stretchMode = "repitch";
    std::int64_t origOffsetSamples = 0; // region of the unstretched source
    std::int64_t origLengthSamples = 0;
    float gain = 1.0f;
    bool missingAsset = false; // running session only, never saved
    std::shared_ptr<const AudioAsset> asset; // shared, immutable; empty for MIDI and missing media
    // In a copy without audio (an undo entry's): the file its audio came from,
    // as it was then, so that a restore finds that audio and no other.
    std::optional<FileIdentity> assetFile;

    // Every field, the asset by identity.
    bool operator==(const ClipRecord&) const = default;

    // Lets go of the audio, keeping which file it came from (assetFile).
    void dropAudio();
};

// The most notes one clip holds. Far beyond what anyone writes by hand or
// records, it keeps a clip's notes, and the session state that lists them,
// within what the engine can hold and answer; an edit that would pass it is
// refused, a MIDI recording spreads its notes over clips that stay within it,
// and the project reader keeps a clip's first this many notes.
inline constexpr std::size_t kMaxNotesPerClip = 100'000;

// The one note rule of every path that adds notes to a clip: whether a clip
// holding `held` notes may take `added` more.
inline bool notesFit(std::size_t held, std::size_t added) {
    return held <= kMaxNotesPerClip && added <= kMaxNotesPerClip - held;
}

// One send of a track or bus.
struct SendRecord {
    std::string busId;
    float gain = 0.0f;
    bool preFader = false;
};

// One processor slot of a track, a bus or the master. The id is also the key of
// its live processor.
struct InsertRecord {
    std::string id;
    std::string type; // built-in type, or "plugin:" and a plugin identifier
    bool bypassed = false;
    nlohmann::json params = nlohmann::json::object(); // parameter name -> number
    std::string stateBlob; // base64 plugin state
    std::string keySource; // id of the track feeding the key input, empty for none
    bool missing = false;  // running session only: the plugin failed to load
    std::string loadError; // running session only
};

// One track. Its clips are those of the active take lane, kept sorted by start.
struct TrackRecord {
    // One take lane: the track id, ":lane:" and a number. The active lane's own
    // clip list stays empty; its clips are the track's clips.
    struct TakeLaneRecord {
        std::string id;
        std::string name;
        std::vector<ClipRecord> clips;
    };

    std::string id;
    std::string name;
    float gain = 1.0f;
    float pan = 0.0f;
    float panL = -1.0f; // dual panning of a stereo track's left source channel
    float panR = 1.0f;
    bool mute = false;
    bool solo = false;
    std::string output; // empty for the master, a bus id, or "hw:" and an even base channel
    std::string instrument; // empty, a built-in instrument type or "plugin:" and an identifier
    std::string instrumentState; // base64 state of a plugin instrument
    nlohmann::json instrumentParams = nlohmann::json::object();
    std::vector<SendRecord> sends;
    std::vector<InsertRecord> inserts; // effect chain in processing order
    bool midiOut = false;
    std::string group;
    bool frozen = false;
    std::string frozenPath;
    int channels = 2;
    bool armed = false;    // running session only
    int inputChannel = 0;  // running session only
    std::vector<ClipRecord> clips;
    std::vector<TakeLaneRecord> takeLanes;
    std::string activeTakeLaneId; // empty while the track has no take lanes
};

// One mix bus.
struct BusRecord {
    std::string id;
    std::string name;
    float gain = 1.0f;
    float pan = 0.0f;
    float panL = -1.0f;
    float panR = 1.0f;
    bool mute = false;
    std::string output;
    std::vector<SendRecord> sends;
    std::vector<InsertRecord> inserts;
    int channels = 2;
};

// One point of an automation lane.
struct AutomationPoint {
    std::int64_t time = 0;
    float value = 0.0f;
};

// One automation lane of a track or bus.
struct LaneRecord {
    std::string id;
    std::string ownerId;
    std::string param; // "gain", "pan", "panL", "panR" or "insert:<insertId>:<param>"
    bool enabled = true;
    std::vector<AutomationPoint> points;
};

// One timeline marker.
struct MarkerRecord {
    std::string id;
    std::string name;
    std::int64_t positionSamples = 0;
    std::string color; // display colour text, stored unchanged
    double viewZoom = 0.0;
};

// One point of the tempo map.
struct TempoPoint {
    std::int64_t sample = 0;
    double bpm = 120.0;
};

// The session's name for one hardware input channel (0 to 63).
struct InputPathRecord {
    int channel = 0;
    std::string name;
};

// The session's name for one hardware output pair, by its even first channel (0 to 14).
struct OutputPathRecord {
    int base = 0;
    std::string name;
};

} // namespace quenlar::engine
