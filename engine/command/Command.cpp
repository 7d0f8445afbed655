/*
 * Implements the context's undo recording and the lookup of a command row by its name.
 */
#include "engine/command/Command.h"

namespace quenlar::engine {

// Falls back to the row's name when the row has no undo label.
void CommandContext::recordUndo() { recordUndo(row.undoLabel != nullptr ? row.undoLabel : row.name); }

void CommandContext::recordUndo(const char* label) {
    if (row.transientApplies && params.isTransient())
        return;
    services.recordUndo(label);
}

const CommandRow* findCommand(CommandTable table, const std::string& name) {
    for (const CommandRow& row : table)
        if (name == row.name)
            return &row;
    return nullptr;
}

} // namespace quenlar::engine
