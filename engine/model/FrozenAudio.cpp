/*
 * Reloads a frozen track's file through the caller's loader; if loading fails, the track is
 * unfrozen and its path cleared.
 */
#include "engine/model/FrozenAudio.h"

#include "engine/model/AudioAsset.h"

namespace quenlar::engine {

void reloadFrozenAudio(TrackRecord& track, const SourceLoader& load) {
    if (!track.frozen || track.frozenPath.empty())
        return;
    if (!load(track.frozenPath)) {
        track.frozen = false;
        track.frozenPath.clear();
    }
}

} // namespace quenlar::engine
