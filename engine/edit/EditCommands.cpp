// One row per edit command. A row without a function answers "not available
// yet": building such a command means writing its function and filling its row.

#include "engine/edit/EditCommands.h"

#include "engine/edit/AutomationEdits.h"
#include "engine/edit/ClipEdits.h"
#include "engine/edit/InsertEdits.h"
#include "engine/edit/MarkerEdits.h"
#include "engine/edit/MixerEdits.h"
#include "engine/edit/ProjectSettingsEdits.h"
#include "engine/edit/RangeEdits.h"
#include "engine/edit/StretchEdits.h"
#include "engine/edit/TakeLaneEdits.h"
#include "engine/edit/TrackEdits.h"
#include "engine/edit/TrackOrderEdits.h"

namespace quenlar::engine {
namespace {

// Names the "transient applies" column so each row reads by meaning. Only the setTrackMixer,
// setBusMixer, setMaster and setInsertParam rows set it.
constexpr bool kTransient = true;
// Every row except getInsertState is batchable. That row is also the only one that fills its own
// reply (Epilogue::ownReply) and one of the two without an undo label. The other row without a
// label, setTrackArmed, ends with Epilogue::liveSetting.
constexpr bool kBatchable = true;

// name, function, undo label, transient applies, batchable, created-id key, epilogue
constexpr CommandRow kRows[] = {
    {"addTrack", addTrack, "Add track", false, kBatchable, "trackId"},
    {"addClip", addClip, "Add clip", false, kBatchable, "clipId"},
    {"setTrackArmed", setTrackArmed, nullptr, false, kBatchable, nullptr, Epilogue::liveSetting},

    {"removeTrack", removeTrack, "Delete track", false, kBatchable},
    {"moveTrack", moveTrack, "Move track", false, kBatchable},
    {"removeClip", removeClip, "Delete clip", false, kBatchable},
    {"moveClip", moveClip, "Move clip", false, kBatchable},
    {"splitClip", splitClip, "Split clip", false, kBatchable},
    {"trimClip", trimClip, "Trim clip", false, kBatchable},
    {"duplicateClip", duplicateClip, "Duplicate clip", false, kBatchable, "newClipId"},
    {"setClipFades", setClipFades, "Set clip fades", false, kBatchable},
    {"setClipGain", setClipGain, "Clip gain", false, kBatchable},
    {"setClipMuted", setClipMuted, "Clip mute", false, kBatchable},
    {"setClipStretch", setClipStretch, "Stretch clip", false, kBatchable},
    {"reverseClip", reverseClip, "Reverse clip", false, kBatchable},
    {"healClips", healClips, "Heal separation", false, kBatchable},
    {"crossfadeClips", crossfadeClips, "Crossfade clips", false, kBatchable},

    {"setTrackMixer", setTrackMixer, "Track mixer change", kTransient, kBatchable},
    {"addBus", addBus, "Add bus", false, kBatchable, "busId"},
    {"removeBus", removeBus, "Delete bus", false, kBatchable},
    {"setBusMixer", setBusMixer, "Bus mixer change", kTransient, kBatchable},
    {"setSend", setSend, "Set send", false, kBatchable},
    {"removeSend", removeSend, "Remove send", false, kBatchable},
    {"setOutputPathName", setOutputPathName, "Rename output path", false, kBatchable},
    {"setInputPathName", setInputPathName, "Rename input path", false, kBatchable},
    {"setMaster", setMaster, "Master change", kTransient, kBatchable},

    {"addInsert", addInsert, "Add insert", false, kBatchable},
    {"copyInsert", copyInsert, "Copy insert", false, kBatchable},
    {"removeInsert", removeInsert, "Remove insert", false, kBatchable},
    {"setInsertBypass", setInsertBypass, "Bypass insert", false, kBatchable},
    {"setInsertParam", setInsertParam, "Set insert parameter", kTransient, kBatchable},
    {"setInsertKeySource", setInsertKeySource, "Set sidechain key", false, kBatchable},
    {"getInsertState", getInsertState, nullptr, false, false, nullptr, Epilogue::ownReply},
    {"setInsertState", setInsertState, "Load preset", false, kBatchable},

    {"addAutomationLane", addAutomationLane, "Add automation lane", false, kBatchable, "laneId"},
    {"removeAutomationLane", removeAutomationLane, "Remove automation lane", false, kBatchable},
    {"setAutomationLaneEnabled", setAutomationLaneEnabled, "Toggle automation lane", false, kBatchable},
    {"setAutomationPoint", setAutomationPoint, "Set automation point", false, kBatchable},
    {"setAutomationPoints", setAutomationPoints, "Set automation shape", false, kBatchable},
    {"removeAutomationPoint", removeAutomationPoint, "Remove automation point", false, kBatchable},

    {"setTempo", setTempo, "Set tempo", false, kBatchable},
    {"setTempoPoint", setTempoPoint, "Set tempo point", false, kBatchable},
    {"removeTempoPoint", removeTempoPoint, "Remove tempo point", false, kBatchable},
    {"setFrameRate", setFrameRate, "Set frame rate", false, kBatchable},
    {"setMetadata", setMetadata, "Set song metadata", false, kBatchable},
    {"setVideo", setVideo, "Attach video", false, kBatchable}, // "Detach video" for an empty path
    {"setStartTimecode", setStartTimecode, "Set start timecode", false, kBatchable},
    {"setSampleRate", setSampleRate, "Set sample rate", false, kBatchable},
    {"addMarker", addMarker, "Add marker", false, kBatchable},
    {"updateMarker", updateMarker, "Update marker", false, kBatchable},
    {"removeMarker", removeMarker, "Remove marker", false, kBatchable},

    {"rangeDelete", rangeDelete, "Delete range", false, kBatchable},
    {"shiftClips", shiftClips, "Shift clips", false, kBatchable},
    {"consolidateRange", consolidateRange, "Consolidate", false, kBatchable, "clipId"},

    {"addTakeLane", addTakeLane, "New take lane", false, kBatchable, "laneId"},
    {"setActiveTakeLane", setActiveTakeLane, "Switch take lane", false, kBatchable},
    {"renameTakeLane", renameTakeLane, "Rename take lane", false, kBatchable},
    {"removeTakeLane", removeTakeLane, "Delete take lane", false, kBatchable},
    {"promoteTake", promoteTake, "Promote take", false, kBatchable},
    {"compTakes", compTakes, "Comp takes", false, kBatchable},
};

} // namespace

// The table is kRows itself, a constexpr array with static storage, so it stays valid for the
// whole run and keeps the order written above. Rows that create something name the reply key
// carrying the new id: trackId, clipId, newClipId, busId or laneId. duplicateClip's key matches
// the newClipId its function writes into the reply, so a change to one must follow the other. Rows
// without such a key leave the created-id column unset, and rows without an epilogue leave that
// column unset as well.
CommandTable editCommands() { return kRows; }

} // namespace quenlar::engine
