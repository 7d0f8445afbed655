#pragma once
// The session edit commands: the table the dispatcher routes "session." + name
// from, each row run in its frame by EngineCore::runRow.

#include "engine/command/Command.h"

namespace quenlar::engine {

CommandTable editCommands();

} // namespace quenlar::engine
