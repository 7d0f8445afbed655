#include "engine/command/Command.h"

namespace quenlar::engine {

void CommandContext::recordUndo() {
    if (row.transientApplies && params.isTransient())
        return;
    services.recordUndo(row.undoLabel != nullptr ? row.undoLabel : row.name);
}

const CommandRow* findCommand(CommandTable table, const std::string& name) {
    for (const CommandRow& row : table)
        if (name == row.name)
            return &row;
    return nullptr;
}

} // namespace quenlar::engine
