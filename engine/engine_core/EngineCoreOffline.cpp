// EngineCore: the render family's view of the session. Each callback takes
// coreMutex for as long as it reads; renders run without it.
#include "engine/engine_core/EngineCore.h"

#include "engine/plugin_sandbox/SandboxedPluginDsp.h"
#include "engine/render/GraphSnapshot.h"

namespace quenlar::engine {

OfflineContext EngineCore::offlineContext() {
    OfflineContext ctx;
    ctx.sessionRate = [this] {
        std::lock_guard lock(coreMutex);
        return session.sampleRate;
    };
    ctx.sessionEnd = [this] {
        std::lock_guard lock(coreMutex);
        return sessionEndSample(session);
    };
    ctx.tracks = [this] {
        std::lock_guard lock(coreMutex);
        std::vector<OfflineContext::TrackName> tracks;
        for (const TrackRecord& track : session.tracks)
            tracks.push_back({track.id, track.name});
        return tracks;
    };
    ctx.buildFreshGraph = [this]() -> std::shared_ptr<const GraphSnapshot> {
        std::lock_guard lock(coreMutex);
        return buildSnapshotLocked(true);
    };
    ctx.progress = &renderProgress;
    return ctx;
}

// Sandboxed plugins of a render wait for each block while their host lives;
// blocks that still passed through unprocessed are reported after the job.
json EngineCore::renderOffline(const json& params, std::string& code, std::string& message) {
    const std::uint64_t misses = offlineSandboxMisses();
    json result = engine::renderOffline(offlineContext(), params, code, message);
    warnOfflineSandboxMisses(misses, "render.offline");
    return result;
}

json EngineCore::renderExport(const json& params, std::string& code, std::string& message) {
    const std::uint64_t misses = offlineSandboxMisses();
    json result = engine::renderExport(offlineContext(), params, code, message);
    warnOfflineSandboxMisses(misses, "render.export");
    return result;
}

json EngineCore::renderExportStems(const json& params, std::string& code, std::string& message) {
    const std::uint64_t misses = offlineSandboxMisses();
    json result = engine::renderExportStems(offlineContext(), params, code, message);
    warnOfflineSandboxMisses(misses, "render.exportStems");
    return result;
}

} // namespace quenlar::engine
