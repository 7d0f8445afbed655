// EngineCore: running the rows of the family tables in their frames, over
// what a command may ask of the core (CoreCommandServices, CoreEngineControl).
// Main thread.

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "engine/engine_core/CoreCommandServices.h"
#include "engine/engine_core/CoreEngineControl.h"

#include <new>

namespace quenlar::engine {

json EngineCore::runRow(const CommandRow& row, const json& params, std::string& code, std::string& message) {
    if (row.frame == Frame::edit) {
        std::lock_guard lock(coreMutex);
        return runEditFrameLocked(row, params, code, message);
    }
    std::unique_lock lock(coreMutex, std::defer_lock);
    if (row.frame == Frame::plain)
        lock.lock();
    CoreCommandServices services(*this);
    CoreEngineControl control(*this);
    CommandContext ctx(session, services, row, params);
    ctx.control = &control;
    if (!row.run(ctx)) {
        code = std::move(ctx.code);
        message = std::move(ctx.message);
        return json::object();
    }
    return std::move(ctx.reply);
}

json EngineCore::runEditFrameLocked(const CommandRow& row, const json& params, std::string& code,
                                    std::string& message) {
    CoreCommandServices services(*this);
    CommandContext ctx(session, services, row, params);
    bool applied = false;
    try {
        applied = row.run(ctx);
    } catch (const std::bad_alloc&) {
        // Commands compute before they record and commit, so nothing has changed.
        applied = ctx.fail(errors::kForbidden, errors::msg::kOutOfMemory);
    }
    // Inside a batch only the reply keys matter (an alias binds to one of
    // them): the batch's end builds the one state it answers with.
    const bool inBatch = history.batchOpen();
    if (!applied) {
        code = std::move(ctx.code);
        message = std::move(ctx.message);
        return inBatch ? json::object() : sessionState.buildLocked();
    }
    switch (row.epilogue) {
    case Epilogue::ownReply:
        return std::move(ctx.reply);
    case Epilogue::liveSetting:
        changes.bump();
        break;
    case Epilogue::edit:
        if (!ctx.changed) {
            json state = sessionState.buildLocked();
            state.update(ctx.reply);
            return state;
        }
        for (TrackRecord& track : session.tracks)
            sortClips(track.clips);
        changes.markDirty();
        break;
    }
    if (inBatch)
        return std::move(ctx.reply);
    publisher.publishLocked();
    json state = sessionState.buildLocked();
    state.update(ctx.reply);
    return state;
}

} // namespace quenlar::engine
