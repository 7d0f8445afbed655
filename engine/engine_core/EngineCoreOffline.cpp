// EngineCore: the render family's view of the session. Each callback takes
// coreMutex for as long as it reads; renders run without it.
#include "engine/engine_core/EngineCore.h"

#include "engine/offline/ClipPeaks.h"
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

json EngineCore::renderOffline(const json& params, std::string& code, std::string& message) {
    return engine::renderOffline(offlineContext(), params, code, message);
}

json EngineCore::renderExport(const json& params, std::string& code, std::string& message) {
    return engine::renderExport(offlineContext(), params, code, message);
}

json EngineCore::renderExportStems(const json& params, std::string& code, std::string& message) {
    return engine::renderExportStems(offlineContext(), params, code, message);
}

// Reads the clip's audio under coreMutex; nothing changes.
json EngineCore::getClipPeaks(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    return clipPeaks(session, params, code, message);
}

} // namespace quenlar::engine
