// "session.clear", "session.getState" and "session.getRevision".

#include "engine/command/EngineControl.h"
#include "engine/model/ProjectSchema.h"
#include "engine/render/Transport.h"
#include "engine/session/SessionCommands.h"

namespace quenlar::engine {

// An empty project that keeps the sample rate, tempo, signature and frame rate,
// with a clean history entry to go back to, nothing cached, the transport
// stopped at the start and no loop. Clean: the dirty flags clear.
bool clearSession(CommandContext& ctx) {
    EngineControl& engine = ctx.engine();
    engine.dropAnalysisCache();
    ctx.services.recordUndo("New project");

    json empty = json::object();
    empty["schemaVersion"] = kProjectSchemaVersion;
    empty["tracks"] = json::array();
    empty["sampleRate"] = ctx.session.sampleRate;
    empty["bpm"] = ctx.session.bpm;
    empty["sigNumerator"] = ctx.session.sigNumerator;
    empty["sigDenominator"] = ctx.session.sigDenominator;
    empty["frameRate"] = ctx.session.frameRate;
    engine.rebuildFromDocument(empty);
    engine.dropLoadsAndAssets();
    engine.markSaved();

    Transport& transport = engine.transport();
    transport.run.stop();
    transport.position.store(0, std::memory_order_release);
    transport.loop.start.store(0, std::memory_order_release);
    transport.loop.end.store(0, std::memory_order_release);
    transport.loop.enabled.store(false, std::memory_order_release);

    engine.publish();
    ctx.withState = true;
    return true;
}

bool getSessionState(CommandContext& ctx) {
    ctx.withState = true;
    return true;
}

// Unlocked frame: the revision is atomic, so this answers even while the
// autosave thread holds the core mutex.
bool getRevision(CommandContext& ctx) {
    ctx.reply["revision"] = ctx.engine().revision();
    return true;
}

} // namespace quenlar::engine
