// EngineCore: the analysis commands, served by the analysis family over the
// session's graph builder and project fields.

#include "engine/dispatcher/Dispatcher.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/render/GraphSnapshot.h"

namespace quenlar::engine {

// The lambdas capture this and read the session, the revision and the master gain when the
// analysis family calls them, not when the context is made. The graph lambda builds a fresh graph
// with new processors, so no live processor state is involved.
AnalysisContext EngineCore::analysisContext() {
    return AnalysisContext{
        coreMutex,
        mixAnalysis,
        kEngineVersion,
        [this] { return sessionEndSample(session); },
        [this]() -> std::shared_ptr<const GraphSnapshot> { return buildSnapshotLocked(true); },
        [this] { return revision.load(); },
        [this] { return session.sampleRate; },
        [this] { return session.masterGain; },
    };
}

json EngineCore::analysisRun(const json& params, std::string& code, std::string& message) {
    AnalysisContext ctx = analysisContext();
    return engine::analysisRun(ctx, params, code, message);
}

json EngineCore::analysisCompare(const json& params, std::string& code, std::string& message) {
    AnalysisContext ctx = analysisContext();
    return engine::analysisCompare(ctx, params, code, message);
}

json EngineCore::analysisHistory() {
    AnalysisContext ctx = analysisContext();
    // There are no parameters to pass, so an empty object is sent. The code and message are locals
    // that the caller never sees, so a failure reported here goes nowhere.
    std::string code, message;
    return engine::analysisHistory(ctx, json::object(), code, message);
}

json EngineCore::analysisRelease() {
    AnalysisContext ctx = analysisContext();
    std::string code, message;
    return engine::analysisRelease(ctx, json::object(), code, message);
}

} // namespace quenlar::engine
