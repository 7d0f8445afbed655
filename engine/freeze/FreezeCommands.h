#pragma once
// Freezing tracks: the table the dispatcher routes "session." + name from.

#include "engine/command/Command.h"

namespace quenlar::engine {

CommandTable freezeCommands();

} // namespace quenlar::engine
