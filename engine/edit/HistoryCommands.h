#pragma once
// The history family: "edit.undo", "edit.redo" and "edit.getHistory" over the
// owner's undo and redo stacks of whole project documents, and the table the
// dispatcher routes "edit." + name from. Undo and redo rebuild the session
// from a document, mark it dirty and publish; neither records an entry.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool undo(CommandContext& ctx);
bool redo(CommandContext& ctx);
bool getHistory(CommandContext& ctx);

CommandTable historyCommands();

} // namespace quenlar::engine
