// EngineCore: cutting a span of the timeline out of a track's active clips, the
// step under take promotion and recorded takes. coreMutex held; records no
// history and marks nothing dirty (the callers do).
#include "engine/engine_core/EngineCore.h"

#include "engine/edit/ClipCarve.h"

namespace quenlar::engine {

void EngineCore::carveRangeLocked(TrackRecord& track, std::int64_t a, std::int64_t b) {
    track.clips = carvedClips(track.clips, a, b, [this] { return newId("clip"); });
}

} // namespace quenlar::engine
