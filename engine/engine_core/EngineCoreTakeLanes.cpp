// EngineCore: the take-lane operations under the lane commands and recording.
// A track's clips are those of its active lane; parked lanes keep their own.
// All expect coreMutex held; none records history or marks the session dirty.
#include "engine/engine_core/EngineCore.h"

#include <algorithm>

namespace quenlar::engine {

namespace {

using TakeLane = TrackRecord::TakeLaneRecord;

TakeLane* findLane(TrackRecord& track, const std::string& id) {
    const auto it = std::find_if(track.takeLanes.begin(), track.takeLanes.end(),
                                 [&](const TakeLane& lane) { return lane.id == id; });
    return it == track.takeLanes.end() ? nullptr : &*it;
}

// The next free lane number: the lane count plus one, raised past numbers in use.
std::string nextLaneNumber(TrackRecord& track) {
    std::size_t number = track.takeLanes.size() + 1;
    while (findLane(track, track.id + ":lane:" + std::to_string(number)) != nullptr)
        ++number;
    return std::to_string(number);
}

} // namespace

void EngineCore::ensureTakeLanesLocked(TrackRecord& track) {
    if (!track.takeLanes.empty() && !track.activeTakeLaneId.empty() && findLane(track, track.activeTakeLaneId))
        return;
    const std::string number = nextLaneNumber(track);
    TakeLane lane;
    lane.id = track.id + ":lane:" + number;
    lane.name = "Take " + number;
    track.activeTakeLaneId = lane.id;
    track.takeLanes.insert(track.takeLanes.begin(), std::move(lane));
}

std::string EngineCore::addTakeLaneLocked(TrackRecord& track, const std::string& laneName) {
    ensureTakeLanesLocked(track);
    const std::string number = nextLaneNumber(track);
    TakeLane lane;
    lane.id = track.id + ":lane:" + number;
    lane.name = laneName.empty() ? "Take " + number : laneName;
    track.takeLanes.push_back(std::move(lane));
    return track.takeLanes.back().id;
}

bool EngineCore::activateTakeLaneLocked(TrackRecord& track, const std::string& laneId) {
    ensureTakeLanesLocked(track);
    if (laneId == track.activeTakeLaneId)
        return true;
    TakeLane* target = findLane(track, laneId);
    if (target == nullptr)
        return false;
    TakeLane* active = findLane(track, track.activeTakeLaneId);
    active->clips = std::move(track.clips);
    track.clips = std::move(target->clips);
    target->clips.clear();
    track.activeTakeLaneId = laneId;
    return true;
}

} // namespace quenlar::engine
