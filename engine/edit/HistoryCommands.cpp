#include "engine/edit/HistoryCommands.h"

#include "bridge/ErrorCodes.h"
#include "engine/command/EngineControl.h"
#include "engine/command/History.h"
#include "engine/edit/EditMessages.h"

#include <optional>

namespace quenlar::engine {
namespace {

using Step = std::optional<std::string> (History::*)(SessionSnapshot, const History::Apply&);

// One step of the history: the session becomes the entry's snapshot and the
// other stack gets the project as it was, under the same label. The caller
// made sure there is an entry to step to.
bool step(CommandContext& ctx, Step move, const char* replyKey) {
    EngineControl& engine = ctx.engine();
    json warnings = json::array();
    std::optional<std::string> label =
        (engine.history().*move)(engine.snapshot(), [&engine, &warnings](const SessionSnapshot& snapshot) {
            warnings = json::array(); // of the restore that took effect
            engine.restoreSnapshot(snapshot, warnings);
        });
    engine.markDirty();
    engine.publish();
    ctx.reply[replyKey] = std::move(*label);
    ctx.reply["warnings"] = std::move(warnings);
    ctx.withState = true;
    return true;
}

json labels(const std::vector<std::string>& entries) {
    json out = json::array();
    for (const std::string& label : entries)
        out.push_back(label);
    return out;
}

constexpr CommandRow kRows[] = {
    ownerEdit("undo", undo),
    ownerEdit("redo", redo),
    ownerCommand("getHistory", getHistory),
};

} // namespace

bool undo(CommandContext& ctx) {
    if (!ctx.engine().history().canUndo())
        return ctx.fail(errors::kNothingToUndo, edit_msg::kNothingToUndo);
    return step(ctx, &History::undo, "undone");
}

// Redo puts the entry back without the undo limit and keeps the rest of the redo stack.
bool redo(CommandContext& ctx) {
    if (!ctx.engine().history().canRedo())
        return ctx.fail(errors::kNothingToRedo, edit_msg::kNothingToRedo);
    return step(ctx, &History::redo, "redone");
}

bool getHistory(CommandContext& ctx) {
    const History& history = ctx.engine().history();
    ctx.reply["undo"] = labels(history.undoLabels());
    ctx.reply["redo"] = labels(history.redoLabels());
    return true;
}

CommandTable historyCommands() { return kRows; }

} // namespace quenlar::engine
