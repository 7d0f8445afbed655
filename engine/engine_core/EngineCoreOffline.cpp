// EngineCore: the peaks of a clip's audio.
#include "engine/engine_core/EngineCore.h"

#include "engine/offline/ClipPeaks.h"

namespace quenlar::engine {

// Reads the clip's audio under coreMutex; nothing changes.
json EngineCore::getClipPeaks(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    return clipPeaks(session, params, code, message);
}

} // namespace quenlar::engine
