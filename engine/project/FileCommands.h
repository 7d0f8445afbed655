#pragma once
// The project files family: "session.save", "session.load" and
// "session.setAutosave", and the table the dispatcher routes them from. Every
// file is the project document written through a temporary sibling and one
// atomic rename (ProjectFile). They run in the plain frame: the core mutex is
// held for the whole command, file input and output included.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool save(CommandContext& ctx);
bool load(CommandContext& ctx);
bool setAutosave(CommandContext& ctx);

CommandTable fileCommands();

} // namespace quenlar::engine
