// EngineCore: adopting background plugin loads. The loads themselves run on
// the loader threads of the live processors' queue; the main loop collects what
// came back and installs what is ready with one publication.

#include "engine/engine_core/EngineCore.h"

#include "engine/dsp/IDsp.h"

namespace quenlar::engine {

void EngineCore::drainPluginLoads() {
    std::vector<PluginLoadResult> arrived = live.takeLoadResults();
    // Processors nobody installs are destroyed after the core mutex is released.
    std::vector<std::shared_ptr<IDsp>> release;
    {
        std::lock_guard lock(coreMutex);
        // An adopted load (or a missing plugin) changes what the state shows,
        // not the project: the revision moves, the session stays clean.
        if (live.adoptLoads(arrived, release)) {
            revision.fetch_add(1, std::memory_order_relaxed);
            publishSnapshot();
        }
    }
    release.clear();
}

} // namespace quenlar::engine
