#pragma once
// The rhythm tools: the table the dispatcher routes "session." + name from,
// each row run in its frame by EngineCore::runRow.

#include "engine/command/Command.h"

namespace quenlar::engine {

CommandTable rhythmCommands();

} // namespace quenlar::engine
