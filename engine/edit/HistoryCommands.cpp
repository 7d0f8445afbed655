#include "engine/edit/HistoryCommands.h"

#include "bridge/ErrorCodes.h"
#include "engine/command/EngineControl.h"
#include "engine/model/HistoryEntry.h"

namespace quenlar::engine {
namespace {

// Moves the last entry of `from` to `to`: the session becomes the entry's
// document and `to` gets the project as it was, under the same label. The
// stacks move only once the rebuild is through.
bool step(CommandContext& ctx, std::vector<HistoryEntry>& from, std::vector<HistoryEntry>& to,
          const char* replyKey) {
    EngineControl& engine = ctx.engine();
    json current = engine.projectDocument();
    engine.rebuildFromDocument(from.back().document);
    std::string label = from.back().label;
    from.pop_back();
    to.push_back(HistoryEntry{label, std::move(current)});
    engine.markDirty();
    engine.publish();
    ctx.reply = engine.sessionState();
    ctx.reply[replyKey] = std::move(label);
    return true;
}

json labels(const std::vector<HistoryEntry>& entries) {
    json out = json::array();
    for (const HistoryEntry& entry : entries)
        out.push_back(entry.label);
    return out;
}

constexpr CommandRow kRows[] = {
    ownerCommand("undo", undo),
    ownerCommand("redo", redo),
    ownerCommand("getHistory", getHistory),
};

} // namespace

bool undo(CommandContext& ctx) {
    EngineControl& engine = ctx.engine();
    if (engine.undoStack().empty())
        return ctx.fail(errors::kNothingToUndo, errors::msg::kNothingToUndo);
    return step(ctx, engine.undoStack(), engine.redoStack(), "undone");
}

// Redo puts the entry back without the undo limit and keeps the rest of the redo stack.
bool redo(CommandContext& ctx) {
    EngineControl& engine = ctx.engine();
    if (engine.redoStack().empty())
        return ctx.fail(errors::kNothingToRedo, errors::msg::kNothingToRedo);
    return step(ctx, engine.redoStack(), engine.undoStack(), "redone");
}

bool getHistory(CommandContext& ctx) {
    ctx.reply["undo"] = labels(ctx.engine().undoStack());
    ctx.reply["redo"] = labels(ctx.engine().redoStack());
    return true;
}

CommandTable historyCommands() { return kRows; }

} // namespace quenlar::engine
