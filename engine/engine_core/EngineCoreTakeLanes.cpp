// EngineCore: the take-lane operations under recording, over the lane
// functions of the session model (engine/model/TakeLanes.h).
// All expect coreMutex held; none records history or marks the session dirty.
#include "engine/engine_core/EngineCore.h"

#include "engine/model/TakeLanes.h"

namespace quenlar::engine {

std::string EngineCore::addTakeLaneLocked(TrackRecord& track, const std::string& laneName) {
    return appendTakeLane(track, laneName);
}

bool EngineCore::activateTakeLaneLocked(TrackRecord& track, const std::string& laneId) {
    return activateTakeLane(track, laneId);
}

} // namespace quenlar::engine
