// EngineCore: running the rows of the family tables in their frames, over
// what a command may ask of the core (CoreCommandServices, CoreEngineControl).
// Main thread.

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "bridge/JsonText.h"
#include "engine/engine_core/CoreCommandServices.h"
#include "engine/engine_core/CoreEngineControl.h"

#include <new>

namespace quenlar::engine {

json EngineCore::runRow(const CommandRow& row, const json& params, std::string& code, std::string& message) {
    std::unique_lock lock(coreMutex, std::defer_lock);
    RowAnswer answer = runFramed(row, params, code, message, lock);
    if (!answer.withState)
        return std::move(answer.reply);
    if (!lock.owns_lock())
        lock.lock();
    json state = sessionState.buildLocked();
    state.update(answer.reply);
    return state;
}

std::string EngineCore::runRowText(const CommandRow& row, const json& params, std::string& code,
                                   std::string& message) {
    std::unique_lock lock(coreMutex, std::defer_lock);
    RowAnswer answer = runFramed(row, params, code, message, lock);
    if (!code.empty())
        return {};
    if (!answer.withState)
        return bridge::dumpCompact(answer.reply);
    if (!lock.owns_lock())
        lock.lock();
    return sessionState.writeLocked(answer.reply);
}

EngineCore::RowAnswer EngineCore::runFramed(const CommandRow& row, const json& params, std::string& code,
                                            std::string& message, std::unique_lock<std::mutex>& lock) {
    if (row.frame == Frame::edit) {
        lock.lock();
        return runEditFrameLocked(row, params, code, message);
    }
    if (row.frame == Frame::plain)
        lock.lock();
    CoreCommandServices services(*this);
    CoreEngineControl control(*this);
    CommandContext ctx(session, services, row, params);
    ctx.control = &control;
    if (!row.run(ctx)) {
        code = std::move(ctx.code);
        message = std::move(ctx.message);
        return {json::object(), false};
    }
    return {std::move(ctx.reply), ctx.withState};
}

EngineCore::RowAnswer EngineCore::runEditFrameLocked(const CommandRow& row, const json& params, std::string& code,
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
    // A refusal answers with its code and message alone.
    if (!applied) {
        code = std::move(ctx.code);
        message = std::move(ctx.message);
        return {json::object(), false};
    }
    // Inside a batch only the reply keys matter (an alias binds to one of
    // them): the batch's end builds the one state it answers with.
    const bool inBatch = history.batchOpen();
    switch (row.epilogue) {
    case Epilogue::ownReply:
        return {std::move(ctx.reply), ctx.withState};
    case Epilogue::liveSetting:
        changes.bump();
        break;
    case Epilogue::edit:
        if (!ctx.changed)
            return {std::move(ctx.reply), !inBatch};
        for (TrackRecord& track : session.tracks)
            sortClips(track.clips);
        changes.markDirty();
        break;
    }
    if (inBatch)
        return {std::move(ctx.reply), false};
    publisher.publishLocked();
    return {std::move(ctx.reply), true};
}

} // namespace quenlar::engine
