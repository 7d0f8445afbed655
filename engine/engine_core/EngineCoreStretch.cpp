// EngineCore: rendering a stretched clip's audio again when a project document
// is read (load, undo, redo, rollback). coreMutex held.
#include "engine/engine_core/EngineCore.h"

#include "engine/edit/ClipStretch.h"

#include <new>

namespace quenlar::engine {

// The clip keeps the offset and length the document stored (a split or trim of
// the stretched clip stays as it was), held inside the new rendering. Reading a
// document never fails half way: a rendering that does not fit in memory leaves
// the clip silent and marked missing.
void EngineCore::rebakeStretchLocked(ClipRecord& clip) {
    const SourceLoader load = [this](const std::string& path) {
        std::string code;
        std::string message;
        return loadAsset(path, code, message);
    };
    try {
        rebakeStretch(clip, load, assets.stretched(), StretchedRegion::kept);
    } catch (const std::bad_alloc&) {
        clip.asset.reset();
        clip.missingAsset = true;
    }
}

} // namespace quenlar::engine
