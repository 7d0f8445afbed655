#pragma once
// A frozen track's render as the session holds it: its file, loaded into the
// asset cache where graph builds find it. Used by project loading, history and
// rate changes; main thread, core mutex held by the caller.

#include "engine/model/SessionRecords.h"
#include "engine/model/SourceLoader.h"

namespace quenlar::engine {

// Loads a frozen track's file again (at the session rate, into the asset cache
// where playback finds it); a file that cannot be loaded unfreezes the track.
// A track that is not frozen is left alone.
void reloadFrozenAudio(TrackRecord& track, const SourceLoader& load);

} // namespace quenlar::engine
