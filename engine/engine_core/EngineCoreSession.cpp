// Session commands: reading the session state and its revision.

#include "engine/engine_core/EngineCore.h"

namespace quenlar::engine {

json EngineCore::sessionGetState() {
    std::lock_guard lock(coreMutex);
    return sessionStateLocked();
}

json EngineCore::sessionGetRevision() {
    // No lock: the revision is atomic, so this answers even while the autosave
    // thread holds coreMutex.
    json result = json::object();
    result["revision"] = revision.load(std::memory_order_relaxed);
    return result;
}

} // namespace quenlar::engine
