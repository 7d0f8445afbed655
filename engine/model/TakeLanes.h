#pragma once
// Take lanes of a track: alternative versions of its clips. One lane is active
// and its clips are the track's clips (its own list stays empty); the others
// are parked and keep their clips. Plain functions over the records, used by
// the lane commands and by recording; main thread, core mutex held by the caller.

#include "engine/model/SessionRecords.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quenlar::engine {

using TakeLane = TrackRecord::TakeLaneRecord;

// A track holds at most this many lanes.
inline constexpr std::size_t kMaxTakeLanes = 64;

// The lane with exactly this id; null when the track has none.
TakeLane* findTakeLane(TrackRecord& track, const std::string& laneId);
const TakeLane* findTakeLane(const TrackRecord& track, const std::string& laneId);

// Makes the implied first lane real: a track without lanes, or whose active
// lane id names none of its lanes, gets a new active lane at the front (the
// next free number) that holds the track's clips. Otherwise nothing happens.
void ensureTakeLanes(TrackRecord& track);

// Appends a parked, empty lane named `laneName` ("Take " and its number when
// empty) after ensureTakeLanes, and returns its id. No lane limit here.
std::string appendTakeLane(TrackRecord& track, const std::string& laneName);

// Parks the track's clips in the active lane and makes the lane's clips the
// track's clips. True when the lane exists (also when it is already active).
bool activateTakeLane(TrackRecord& track, const std::string& laneId);

// Copies of the lane's clips that overlap [a, b), cut to it, in lane order:
// new "clip" ids, start and source offset moved to the cut, fades dropped at
// the edges that were cut, unmuted; a MIDI copy keeps the notes and events
// that start inside the cut (new ids, times relative to the copy's start).
// The lane is not changed.
std::vector<ClipRecord> promoteLaneRegion(const TakeLane& lane, std::int64_t a, std::int64_t b,
                                          const NewIdFn& newId);

} // namespace quenlar::engine
